#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/api.h"
#include "core/config.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

// The accessibility check of macOS, at the edge of the machine.
class FakeMac : public MacFacade {
 public:
  explicit FakeMac(bool trusted, bool fails = false) : trusted_(trusted), fails_(fails) {}
  bool is_process_trusted(bool prompt) override {
    prompts.push_back(prompt);
    if (fails_) throw std::runtime_error("no accessibility API");
    return trusted_;
  }
  std::shared_ptr<void> frontmost_application() override { return nullptr; }
  void activate(const std::shared_ptr<void>&, unsigned) override {}
  std::vector<bool> prompts;

 private:
  bool trusted_;
  bool fails_;
};

// A host object's parts for the accessibility check: the macOS calls and the platform name.
ApiDeps mac_deps(std::shared_ptr<MacFacade> mac, const std::string& platform) {
  ApiDeps deps;
  deps.mac = std::move(mac);
  deps.platform = platform;
  return deps;
}

class Accessibility : public ::testing::Test {
 protected:
  void SetUp() override { test::use_app_dir(dir.path()); }
  Json stored() { return load_config(); }
  test::TempDir dir;
};

TEST_F(Accessibility, AsksOnceAndStoresTheFlagWhateverTheAnswer) {
  struct Case {
    bool trusted;
    std::vector<bool> expected_prompts;
  };
  const Case cases[] = {{false, {false, true}}, {true, {false}}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "config.json");
    auto mac = std::make_shared<FakeMac>(c.trusted);
    Api api(mac_deps(mac, "darwin"));
    api._request_accessibility();
    EXPECT_EQ(mac->prompts, c.expected_prompts) << "trusted=" << c.trusted;
    EXPECT_EQ(stored()["accessibility_granted"], true);

    // The same settings file: never asked again, not even the silent check.
    mac->prompts.clear();
    api._request_accessibility();
    Api again(mac_deps(mac, "darwin"));
    again._request_accessibility();
    EXPECT_TRUE(mac->prompts.empty());
  }
}

TEST_F(Accessibility, AFailingCheckStoresNothing) {
  auto mac = std::make_shared<FakeMac>(false, /*fails=*/true);
  Api api(mac_deps(mac, "darwin"));
  EXPECT_NO_THROW(api._request_accessibility());
  EXPECT_FALSE(stored().contains("accessibility_granted"));
}

TEST_F(Accessibility, PageLoadedAsksOnMacOnly) {
  for (const std::string platform : {"darwin", "linux", "win32"}) {
    std::filesystem::remove(dir / "config.json");
    auto mac = std::make_shared<FakeMac>(false);
    // The accessibility task outlives the handler: the host object lives on, as in the program.
    static std::vector<std::unique_ptr<Api>> hosts;
    hosts.push_back(std::make_unique<Api>(mac_deps(mac, platform)));
    hosts.back()->on_loaded();
    // Wait past the delay for the task's effect (or its absence).
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      asked = stored().contains("accessibility_granted");
    }
    if (platform == "darwin") {
      EXPECT_TRUE(asked);
      EXPECT_EQ(stored()["accessibility_granted"], true);
    } else {
      EXPECT_FALSE(asked) << platform;
      EXPECT_TRUE(mac->prompts.empty()) << platform;
    }
  }
}

}  // namespace
}  // namespace vesk
