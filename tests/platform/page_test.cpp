// The settings page's own behaviour in the real engine, with a scripted host behind the
// bridge.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/exposed.h"
#include "tests/platform/page_harness.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Answers the page's calls: the operations the page makes at load, plus what a test sets.
class ScriptedHost {
 public:
  using Op = std::function<Json(const Json& args)>;

  ScriptedHost() {
    ops_["get_config"] = [](const Json&) {
      return Json{{"model", nullptr}, {"installed_models", Json::array()}, {"language", "en"},
                  {"platform", "linux"}};
    };
    ops_["get_languages"] = [](const Json&) {
      return Json::array({Json{{"code", "en"}, {"name", "English"}}, Json{{"code", "de"}, {"name", "German"}}});
    };
  }

  void set(const std::string& name, Op op) {
    std::lock_guard lock(mu_);
    ops_[name] = std::move(op);
  }

  Json call(const std::string& name, const Json& args) {
    Op op;
    {
      std::lock_guard lock(mu_);
      auto it = ops_.find(name);
      if (it == ops_.end()) throw PageCallError("unknown operation " + name);
      op = it->second;
    }
    return op(args);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Op> ops_;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = open_window(settings_page_options(
        [host = host_](const std::string& name, const Json& args) { return host->call(name, args); }));
    // The page has loaded and filled its choices.
    ASSERT_TRUE(eventually([&] { return probe(*window_, "$('language-select').options.length") == 2; }));
  }

  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<platform::WebWindow> window_;
};

TEST_F(PageTest, CallbacksUpdateTheirElements) {
  struct Case {
    const char* script;
    const char* probe;
    Json expected;
  };
  const Case cases[] = {
      {"setStatus('Ready', 'green')", "[text('status-text'), $('status').dataset.color]",
       Json::array({"Ready", "green"})},
      {"setStatus('Loading base...', 'yellow')", "[text('status-text'), $('status').dataset.color]",
       Json::array({"Loading base...", "yellow"})},
      {"setStatus('Could not load the model', 'red')", "[text('status-text'), $('status').dataset.color]",
       Json::array({"Could not load the model", "red"})},
      {"setStatus('No model', '')", "[text('status-text'), $('status').dataset.color]",
       Json::array({"No model", ""})},
      {"setTranscription('dear team', 'Dear team,', 'Formal e-mail')",
       "[text('raw-text'), text('final-text'), text('instruction-name'), $('instruction-name').hidden]",
       Json::array({"dear team", "Dear team,", "Formal e-mail", false})},
      {"setTranscription('plain words', 'plain words', null)",
       "[text('raw-text'), text('final-text'), text('instruction-name'), $('instruction-name').hidden]",
       Json::array({"plain words", "plain words", "", true})},
      {"setRecordingState(true)",
       "[$('record-btn').classList.contains('recording'), $('record-btn').getAttribute('aria-pressed'),"
       " text('record-label')]",
       Json::array({true, "true", "Stop recording"})},
      {"setRecordingState(false)",
       "[$('record-btn').classList.contains('recording'), $('record-btn').getAttribute('aria-pressed'),"
       " text('record-label')]",
       Json::array({false, "false", "Start recording"})},
      {"document.getElementById('record-btn').disabled = true", "$('record-btn').disabled", true},
      {"document.getElementById('record-btn').disabled = false", "$('record-btn').disabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    window_->evaluate_script(c.script);
    EXPECT_EQ(probe(*window_, c.probe), c.expected);
  }

  // A picture of the page in the middle of a dictation, kept with the test artefacts.
  window_->evaluate_script(
      "setStatus('Recording...', 'red'); setRecordingState(true);"
      " setTranscription('so the meeting is moved to thursday at ten', "
      "'The meeting is moved to Thursday at 10:00.', 'Clean up')");
  eval(*window_, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); null");
  std::this_thread::sleep_for(300ms);
  const fs::path shot = artifacts_dir() / "settings_recording.png";
  EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "480x620+0+0", shot.string()}), 0);
}

TEST_F(PageTest, EachStatusColourLooksDifferent) {
  std::set<std::string> looks;
  for (const char* colour : {"", "red", "yellow", "green"}) {
    window_->evaluate_script(std::string("setStatus('x', '") + colour + "')");
    looks.insert(probe(*window_, "getComputedStyle($('status')).color").get<std::string>());
  }
  EXPECT_EQ(looks.size(), 4u);
}

TEST_F(PageTest, AFailedCallRejectsAndShowsItsMessage) {
  host_->set("toggle_recording", [](const Json&) -> Json {
    throw std::runtime_error("the microphone is busy");
  });
  EXPECT_EQ(probe(*window_, "$('error-banner').hidden"), true);
  eval(*window_, "document.getElementById('record-btn').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('error-banner').hidden") == false; }));
  EXPECT_NE(probe(*window_, "text('error-text')").get<std::string>().find("the microphone is busy"),
            std::string::npos);
  const Json outcome = settle(*window_, "window.api.toggle_recording()");
  EXPECT_EQ(outcome["ok"], false);
  EXPECT_EQ(outcome["error"], "the microphone is busy");
}

TEST_F(PageTest, AFailedModelSwitchIsShownBesideTheChoice) {
  host_->set("get_config", [](const Json&) {
    return Json{{"model", "base"}, {"installed_models", {"base", "small"}}, {"language", "en"},
                {"platform", "linux"}};
  });
  host_->set("set_model", [](const Json& args) -> Json {
    throw std::runtime_error("cannot load " + args[0].get<std::string>());
  });
  eval(*window_, "location.reload(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('model-select').options.length") == 2; }));
  eval(*window_,
       "(() => { const s = document.getElementById('model-select'); s.value = 'small';"
       " s.dispatchEvent(new Event('change')); })(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('model-select').disabled") == false &&
                                      probe(*window_, "$('model-result').classList.contains('bad')") == true; }));
  EXPECT_EQ(probe(*window_, "text('model-result')"), "cannot load small");
}

TEST_F(PageTest, ConcurrentCallsRunTogetherAndAllResolve) {
  constexpr int kCalls = 8;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  host_->set("get_history", [gate](const Json& args) {
    std::unique_lock lock(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
    return args.at(0);
  });
  eval(*window_,
       "window.__all = null; Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((i) => window.api.get_history(i)))"
       ".then((v) => { window.__all = v; }); null");
  {
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->arrived == kCalls; }))
        << gate->arrived << " of " << kCalls << " calls arrived together";
  }
  // Every call is held, yet the page still answers.
  EXPECT_EQ(eval(*window_, "1 + 1"), 2);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  Json all;
  ASSERT_TRUE(eventually([&] { return !(all = eval(*window_, "window.__all")).is_null(); }));
  EXPECT_EQ(all, Json::array({0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace vesk::test
