// Update check and feedback against a local web service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/api.h"
#include "core/logging.h"
#include "core/paths.h"
#include "service/service.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vesk::test {
namespace {

// Takes the place of the real browser, so tests open no page and can inspect the addresses in call
// order.
class FakeBrowser : public BrowserLauncher {
 public:
  bool open(const std::string& uri) override {
    opened.push_back(uri);
    return false;  // the page is told ok anyway
  }
  std::vector<std::string> opened;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_app_dir(dir.path());
    set_api_base_for_tests(server.base_url());
    // The dependencies are filled in before Api is constructed from them.
    deps.browser = browser;
    deps.platform = "linux";
    api = std::make_unique<Api>(deps);
  }
  // The base address outlives the fixture, so it is reset here; otherwise it would still point at
  // this test's server after that has shut down.
  void TearDown() override { set_api_base_for_tests(""); }

  // Sets the reply for all following requests until the next call. The lock is the one the
  // server's handler takes, so status and body change together.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu);
    reply_status = status;
    reply_body = std::move(body);
  }
  std::vector<ServerRequest> seen() {
    std::lock_guard lock(mu);
    return requests;
  }
  // Splits the captured log at line feeds. "a\n" gives one line, with no empty one after it, and
  // "a\nb" gives two, the unfinished last line included.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = records.text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t e = text.find('\n', pos);
      if (e == std::string::npos) e = text.size();
      out.push_back(text.substr(pos, e - pos));
      pos = e + 1;
    }
    return out;
  }

  TempDir dir, logs;
  std::mutex mu;
  // Tests that do not call answer() get status 200 with no body, which send_feedback() accepts as
  // success.
  int reply_status = 200;
  std::string reply_body;
  std::vector<ServerRequest> requests;
  // Declared after the mutex, the reply and the request list because its handler uses them:
  // members are destroyed in reverse order, so the server goes first.
  TestHttpServer server{[this](const ServerRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    ServerReply reply;
    reply.status = reply_status;
    reply.body = reply_body;
    return reply;
  }};
  LogCapture records{logs / "records.log"};
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  ApiDeps deps;
  std::unique_ptr<Api> api;
};

TEST_F(ServiceTest, UpdateCheckReadsTheServiceVersion) {
  // An update means a different version, not a higher one: "0.1.0" is offered although 0.1.1 is
  // running. A missing version counts as the current one, while an explicit null counts as
  // different. With an error status the body is ignored, and a body that is not a JSON object
  // gives no version.
  const struct {
    int status;
    const char* body;
    Json latest;
    bool available;
  } cases[] = {
      {200, R"({"version": "0.1.1"})", "0.1.1", false},
      {200, R"({"version": "0.1.0"})", "0.1.0", true},
      {200, R"({"version": "0.2.0", "notes": "x"})", "0.2.0", true},
      {200, R"({"other": 1})", "0.1.1", false},
      {200, R"({"version": null})", nullptr, true},
      {404, R"({"version": "9.9.9"})", nullptr, false},
      {500, R"({"version": "9.9.9"})", nullptr, false},
      {200, "not json", nullptr, false},
      {200, R"(["0.2.0"])", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + std::string(" / ") + std::to_string(c.status));
    answer(c.status, c.body);
    EXPECT_EQ(api->check_update(),
              (Json{{"current", "0.1.1"}, {"latest", c.latest}, {"update_available", c.available}}));
  }
  const auto reqs = seen();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/version");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(log_lines(), std::vector<std::string>{});  // the check logs nothing
}

TEST_F(ServiceTest, UnreachableServiceGivesNoUpdate) {
  int port;
  {
    // This server exists to obtain a port. It is destroyed at the end of the block, before the
    // request, so the address is well formed but nothing answers there.
    TestHttpServer gone([](const ServerRequest&) { return ServerReply{}; });
    port = gone.port();
  }
  set_api_base_for_tests("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(api->check_update(),
            (Json{{"current", "0.1.1"}, {"latest", nullptr}, {"update_available", false}}));
}

TEST_F(ServiceTest, VersionAndDownloadPage) {
  EXPECT_EQ(api->get_version(), "0.1.1");
  EXPECT_EQ(api->open_download_page(), (Json{{"ok", true}}));
  EXPECT_EQ(browser->opened, std::vector<std::string>{server.base_url()});
}

TEST_F(ServiceTest, FeedbackBodyIsExact) {
  // Written before sending, as the feedback carries the log's content. The characters outside
  // ASCII show how the body escapes them.
  write_text(app_paths().log_file, "line one\nna\xC3\xAFve \xE2\x98\x83\n");
  const struct {
    Json stars;
    Json comment;
    const char* body;
    const char* logged;
  } cases[] = {
      {5, "Great \xC3\xBC \xF0\x9F\x98\x80",
       R"({"stars": 5, "comment": "Great \u00fc \ud83d\ude00", "email": "", "log_file": "line one\nna\u00efve \u2603\n", "version": "0.1.1", "platform": "linux"})",
       "Feedback sent (stars=5)"},
      {nullptr, nullptr,
       R"({"stars": 0, "comment": "", "email": "", "log_file": "line one\nna\u00efve \u2603\n", "version": "0.1.1", "platform": "linux"})",
       "Feedback sent (stars=None)"},
      {"", "", R"({"stars": 0, "comment": "", "email": "", "log_file": "line one\nna\u00efve \u2603\n", "version": "0.1.1", "platform": "linux"})",
       "Feedback sent (stars=)"},
      {false, "ok", R"({"stars": 0, "comment": "ok", "email": "", "log_file": "line one\nna\u00efve \u2603\n", "version": "0.1.1", "platform": "linux"})",
       "Feedback sent (stars=False)"},
      {3.5, "\"quoted\"", R"({"stars": 3.5, "comment": "\"quoted\"", "email": "", "log_file": "line one\nna\u00efve \u2603\n", "version": "0.1.1", "platform": "linux"})",
       "Feedback sent (stars=3.5)"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(api->send_feedback(c.stars, c.comment), (Json{{"ok", true}}));
    const auto reqs = seen();
    // Requests and log lines pile up over the cases, so n checks that every call adds exactly one
    // of each.
    ASSERT_EQ(reqs.size(), ++n);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_EQ(reqs.back().path, "/api/feedback");
    EXPECT_EQ(reqs.back().headers.at("content-type"), "application/json");
    // Compared as raw text, not as parsed JSON, so key order, spacing and escapes count as well.
    EXPECT_EQ(reqs.back().body, c.body);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), n);
    EXPECT_NE(lines.back().find(" INFO vesk.api: " + std::string(c.logged)), std::string::npos)
        << lines.back();
  }
}

TEST_F(ServiceTest, LogTailIsTheLastTenThousandCharacters) {
  std::string accents;
  // Makes 10000 characters in 20000 bytes. With "abc" in front the file has 10003 characters, so
  // the tail drops just those three; a limit counted in bytes would keep half of the accents.
  for (int i = 0; i < 10000; ++i) accents += "\xC3\xA9";  // two bytes, one character
  // A log that is not valid UTF-8 is left out whole, not repaired, and neither that nor a missing
  // file stops the feedback.
  const struct {
    const char* label;
    std::optional<std::string> file;
    std::string tail;
  } cases[] = {
      {"longer file", "abc" + accents, accents},
      {"short file", std::string("short\n"), "short\n"},
      {"invalid UTF-8", std::string("ok \xFF\xFE tail"), ""},
      {"missing file", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Clears the previous case's file, which the missing-file case depends on. The error_code
    // overload does not throw if there is none.
    fs::remove(app_paths().log_file, ec);
    if (c.file) write_text(app_paths().log_file, *c.file);
    EXPECT_EQ(api->send_feedback(1, "x"), (Json{{"ok", true}}));
    const Json sent = Json::parse(seen().back().body);
    EXPECT_EQ(sent["log_file"], c.tail);
  }
}

TEST_F(ServiceTest, FailedFeedbackIsReportedAndLoggedOnce) {
  answer(500, "broken");
  const Json r = api->send_feedback(4, "hello");
  EXPECT_EQ(r["ok"], false);
  ASSERT_TRUE(r["error"].is_string());
  EXPECT_NE(r["error"].get<std::string>().find("500"), std::string::npos) << r;
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The page and the log must carry the same error text, and the single line means no "Feedback
  // sent" entry was added.
  EXPECT_NE(lines[0].find(" ERROR vesk.api: Feedback send failed: " + r["error"].get<std::string>()),
            std::string::npos)
      << lines[0];
}

// The environment's service address, as an installed program meets it at start.
TEST(ServiceAddressFromEnvironment, OnlyWebAddressesReplaceTheBuildSetting) {
  struct Case {
    const char* label;
    // No value means the variable is unset, which differs from a variable set to an empty string;
    // both leave the build setting in force.
    std::optional<std::string> value;
    bool used;
    std::string base;
  };
  const std::string built = VESK_API_BASE;
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false, built},
      {"local server", "http://127.0.0.1:8123", true, "http://127.0.0.1:8123"},
      {"trailing slashes dropped", "https://service.test//", true, "https://service.test"},
      {"empty", "", false, built},
      {"scheme only", "http://", false, built},
      {"not a web address", "file:///tmp/x", false, built},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the address an earlier case put in force; without this, "empty" would still see the
    // one from "trailing slashes dropped" and not the built one.
    set_api_base_for_tests("");
    if (c.value) {
      ::setenv("VESK_API_BASE", c.value->c_str(), 1);
    } else {
      ::unsetenv("VESK_API_BASE");
    }
    // Has to run before api_base() is read, as this call is what applies the variable. Its result
    // tells whether the value was taken.
    EXPECT_EQ(use_api_base_from_environment(), c.used);
    EXPECT_EQ(api_base(), c.base);
  }
  ::unsetenv("VESK_API_BASE");
  // The address and the variable belong to the whole process, so both are cleared for the tests
  // that follow.
  set_api_base_for_tests("");
}

}  // namespace
}  // namespace vesk::test
