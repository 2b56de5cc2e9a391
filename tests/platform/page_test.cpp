// The settings page's own behaviour in the real engine, with a scripted host behind the
// bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/exposed.h"
#include "core/jsstr.h"
#include "tests/platform/page_harness.h"
#include "tests/support/screen_probe.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

// In x11_keys.cpp: presses ("down"), releases ("up") or taps ("tap") a combination such as
// "ctrl+alt+h" with XTest, by keycode.
void xtest_keys(const std::string& action, const std::string& combo);

namespace {

using namespace std::chrono_literals;

// Answers the page's calls: the operations the page makes at load, plus what a test sets.
class ScriptedHost {
 public:
  using Op = std::function<Json(const Json& args)>;

  // Registers the answers that the page's first requests need. They describe an installation with
  // no model and nothing downloading. A test replaces single entries with set(), and an operation
  // that neither provides ends as an error in call().
  ScriptedHost() {
    ops_["get_config"] = [](const Json&) {
      return Json{{"model", nullptr}, {"installed_models", Json::array()}, {"language", "en"},
                  {"platform", "linux"}};
    };
    ops_["get_languages"] = [](const Json&) {
      // Two languages on purpose: PageTest::SetUp() takes a language list of exactly two options
      // as the sign that the page has loaded, so another number of entries here needs the same
      // change there.
      return Json::array({Json{{"code", "en"}, {"name", "English"}}, Json{{"code", "de"}, {"name", "German"}}});
    };
    ops_["get_devices"] = [](const Json&) {
      return Json::array({Json{{"id", -1}, {"name", "Default (System)"}}});
    };
    ops_["get_download_status"] = [](const Json&) {
      // The two tables that the download tests fill later: "active" holds running records by model
      // name, "done" holds finished results by model name.
      return Json{{"active", Json::object()}, {"done", Json::object()}};
    };
    ops_["get_your_words"] = [](const Json&) {
      return Json{{"terms", Json::array()}, {"replacements", Json::array()}};
    };
  }

  // Every call the page made, in order: [name, args].
  Json calls() {
    // The log is copied while the lock is held, because calls from the page can add to it at the
    // same time as the test reads it.
    std::lock_guard lock(mu_);
    return log_;
  }
  // The arguments of the calls of one operation.
  Json calls_of(const std::string& name) {
    // Returns a copy that does not grow afterwards. A test that waits for a call therefore has to
    // ask again on each poll, as the eventually() conditions do.
    std::lock_guard lock(mu_);
    Json out = Json::array();
    // An entry is [name, args], so c[1] is the whole argument array: one call of set_model("tiny")
    // gives [["tiny"]], which is why the expectations below nest two arrays.
    for (const auto& c : log_) if (c[0] == name) out.push_back(c[1]);
    return out;
  }

  // Replaces the answer from the next call on. A call that is already running keeps the copy it
  // took in call(), so an operation can be swapped while the page is busy.
  void set(const std::string& name, Op op) {
    std::lock_guard lock(mu_);
    ops_[name] = std::move(op);
  }

  // The bridge behind the page. It records the call and copies the operation under the lock, then
  // runs the copy without it. What the operation throws goes on to the caller, which is how the
  // tests make a call fail with a message of their own.
  Json call(const std::string& name, const Json& args) {
    Op op;
    {
      std::lock_guard lock(mu_);
      auto it = ops_.find(name);
      // Logged before the lookup is judged, so a call of an unknown operation is in the log too.
      // It also means that a logged call has arrived, not that it has been answered.
      log_.push_back(Json::array({name, args}));
      if (it == ops_.end()) throw PageCallError("unknown operation " + name);
      op = it->second;
    }
    // Runs outside the lock because operations here may sleep or wait. With the lock held, the
    // eight waiting calls of ConcurrentCallsRunTogetherAndAllResolve could never be inside their
    // operation together, and set() and calls_of() would block meanwhile.
    return op(args);
  }

 private:
  // Guards both ops_ and log_.
  std::mutex mu_;
  std::map<std::string, Op> ops_;
  Json log_ = Json::array();
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler given to the window captures host_ by value, as a shared pointer, so the host
    // lives as long as the handler does, even if a call comes in while the fixture is being taken
    // down.
    window_ = open_window(settings_page_options(
        [host = host_](const std::string& name, const Json& args) { return host->call(name, args); }));
    // The page has loaded and filled its choices.
    ASSERT_TRUE(eventually([&] { return probe(*window_, "$('language-select').options.length") == 2; }));
  }

  // Made with the fixture, before SetUp() opens the window, so the answers are there for the
  // page's first call. A test body runs after the page has loaded: what it sets for a load-time
  // operation shows only once the page asks again.
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<platform::WebWindow> window_;
};

// Runs the functions that the program calls in the page, one after the other in the same page, and
// reads the elements back after each. The state carries over from case to case.
TEST_F(PageTest, CallbacksUpdateTheirElements) {
  struct Case {
    const char* script;
    // Evaluated through probe(), which brings $(id) and text(id) into scope.
    const char* probe;
    Json expected;
  };
  // The on and off cases of recording and of the disabled button come in pairs: the second of each
  // shows that the element goes back, not just that it starts that way. A null instruction name
  // has to hide its element as well as empty it.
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
    // The result is read at once, without polling, so this relies on the page running scripts in
    // the order in which they are handed to it.
    window_->evaluate_script(c.script);
    EXPECT_EQ(probe(*window_, c.probe), c.expected);
  }

  // A picture of the page in the middle of a dictation, kept with the test artefacts.
  window_->evaluate_script(
      "setStatus('Recording...', 'red'); setRecordingState(true);"
      " setTranscription('so the meeting is moved to thursday at ten', "
      "'The meeting is moved to Thursday at 10:00.', 'Clean up')");
  // Two nested animation frames let a frame with the new state be produced. The script's own value
  // is the closing null and not the promise, so the pause on the next line is what gives the page
  // the time to paint.
  eval(*window_, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); null");
  std::this_thread::sleep_for(300ms);
  const fs::path shot = artifacts_dir() / "settings_recording.png";
  // Takes the 480 x 620 pixels at the top left of the screen. The picture is not compared with
  // anything; the check is only that the command succeeded.
  EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "480x620+0+0", shot.string()}), 0);
}

// Collects the computed text colour for each of the four names in a set. Two names that look alike
// would leave three entries or fewer, while the colours themselves stay free to change.
TEST_F(PageTest, EachStatusColourLooksDifferent) {
  std::set<std::string> looks;
  for (const char* colour : {"", "red", "yellow", "green"}) {
    window_->evaluate_script(std::string("setStatus('x', '") + colour + "')");
    looks.insert(probe(*window_, "getComputedStyle($('status')).color").get<std::string>());
  }
  EXPECT_EQ(looks.size(), 4u);
}

TEST_F(PageTest, AFailedCallRejectsAndShowsItsMessage) {
  // The return type has to be spelled out: a lambda that only throws is deduced to return void,
  // and that does not convert to an operation that returns Json.
  host_->set("toggle_recording", [](const Json&) -> Json {
    throw std::runtime_error("the microphone is busy");
  });
  // Checked before the click, so that the banner seen afterwards can only come from this failure.
  EXPECT_EQ(probe(*window_, "$('error-banner').hidden"), true);
  eval(*window_, "document.getElementById('record-btn').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('error-banner').hidden") == false; }));
  // The banner may put words around the message, so it is searched for the text. The rejected
  // promise below has to carry the message alone.
  EXPECT_NE(probe(*window_, "text('error-text')").get<std::string>().find("the microphone is busy"),
            std::string::npos);
  // The same failing operation, called directly this time. settle() turns the rejection into
  // {"ok": false, "error": message}, so what the calling script gets can be compared.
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
    // The message names the argument, so the text shown in the page also proves which model the
    // page asked for.
    throw std::runtime_error("cannot load " + args[0].get<std::string>());
  });
  // The page was loaded by SetUp() with no installed models. Only a reload makes it ask get_config
  // again and offer the two names set above.
  eval(*window_, "location.reload(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('model-select').options.length") == 2; }));
  // Setting a select's value from a script fires no event in the DOM, so the change event is
  // dispatched by hand to start what a user's choice would start.
  eval(*window_,
       "(() => { const s = document.getElementById('model-select'); s.value = 'small';"
       " s.dispatchEvent(new Event('change')); })(); null");
  // An enabled select alone would also be true before the switch has begun. The "bad" class
  // arrives with the failure, so both together mean that the attempt is over.
  ASSERT_TRUE(eventually([&] { return probe(*window_, "$('model-select').disabled") == false &&
                                      probe(*window_, "$('model-result').classList.contains('bad')") == true; }));
  EXPECT_EQ(probe(*window_, "text('model-result')"), "cannot load small");
}

// Shows that the bridge answers calls side by side. Eight calls are held inside the host until all
// of them have arrived; a bridge that ran them one by one would stop at the first, and the wait
// for eight arrivals would run out.
TEST_F(PageTest, ConcurrentCallsRunTogetherAndAllResolve) {
  constexpr int kCalls = 8;
  // `arrived` counts the calls that are inside the operation, and `open` lets them all go. Both
  // are read and written under `mu`.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
  };
  // Shared with the operation, so the gate still exists for a call that is waiting when the test
  // body ends early.
  auto gate = std::make_shared<Gate>();
  host_->set("get_history", [gate](const Json& args) {
    std::unique_lock lock(gate->mu);
    ++gate->arrived;
    gate->cv.notify_all();
    // Thirty seconds is longer than the twenty that the test waits for arrivals. If some calls
    // never come, the test notices that before the held ones give up, and the held ones still end
    // on their own.
    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
    // Each call answers with its own index, so the collected results show that no answer went to
    // another call.
    return args.at(0);
  });
  // The results are parked in window.__all, which stays null until every promise has resolved. The
  // test can then poll it instead of waiting inside a single evaluation.
  eval(*window_,
       "window.__all = null; Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map((i) => window.api.get_history(i)))"
       ".then((v) => { window.__all = v; }); null");
  {
    std::unique_lock lock(gate->mu);
    // An EXPECT and not an ASSERT: the test has to go on to open the gate even when this fails, or
    // the held calls would stay until their own limit.
    EXPECT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->arrived == kCalls; }))
        << gate->arrived << " of " << kCalls << " calls arrived together";
  }
  // Every call is held, yet the page still answers.
  EXPECT_EQ(eval(*window_, "1 + 1"), 2);
  {
    // The flag is set under the mutex, so no waiting call can miss it between testing the
    // condition and going to sleep. The block ends before notify_all(), so the woken calls find
    // the mutex free.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  Json all;
  // The assignment inside the condition keeps the value of the last poll, which is then compared
  // below without another evaluation.
  ASSERT_TRUE(eventually([&] { return !(all = eval(*window_, "window.__all")).is_null(); }));
  // Promise.all keeps the order of its input whatever the order of completion, so the expected
  // array is fixed although the calls finish in an unknown order.
  EXPECT_EQ(all, Json::array({0, 1, 2, 3, 4, 5, 6, 7}));
}

// ---- the sections behind the tabs ----------------------------------------------------------

class PageSectionsTest : public PageTest {
 protected:
  // Clicks the first element that matches. Dumping the selector as JSON gives a quoted JavaScript
  // string with its inner quotes escaped, so selectors such as .model-row[data-name="tiny"] can be
  // passed as they are.
  void click(const std::string& selector) {
    eval(*window_, "document.querySelector(" + Json(selector).dump() + ").click(); null");
  }
  // The name goes between single quotes without escaping, so it has to be a plain word.
  void tab(const std::string& name) { eval(*window_, "showTab('" + name + "'); null"); }
  Json q(const std::string& expression) { return probe(*window_, expression); }
  // Polls until the expression's value equals `expected`, and gives false after the harness's
  // default timeout. The comparison is between JSON values, so types count: the string "3" is not
  // the number 3.
  bool until(const std::string& expression, const Json& expected) {
    return eventually([&] { return q(expression) == expected; });
  }
  // Saves a picture of the page among the test artefacts. Two animation frames and a short pause
  // come first, so that the latest state has been painted.
  void shot(const std::string& name) {
    eval(*window_, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); null");
    std::this_thread::sleep_for(300ms);
    const fs::path file = artifacts_dir() / name;
    EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "480x620+0+0", file.string()}), 0);
  }
};

// The combination recorded in the page is the keys pressed there, sent as real key events by
// keycode: a function key alone stays alone (no modifier the keymap ties to it), a chord keeps
// its modifiers in their fixed order, two modifiers let go without a key are a combination.
TEST_F(PageSectionsTest, HotkeyCaptureRecordsExactlyThePressedKeys) {
  // Accepts any combination and gives it back as the label, so the recorded call alone decides
  // whether the capture was right.
  host_->set("set_hotkey", [](const Json& args) { return Json{{"ok", true}, {"label", args[0]}}; });
  // The page's window belongs to this very process, so its own pid finds it. The output has one
  // window id per line.
  const std::string window =
      command_output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())});
  ASSERT_FALSE(window.empty());
  // Key events made through XTest go to the window that has the focus, so it is given to the page
  // first. Only the first id is used; with no line break in the output, substr takes the whole of
  // it.
  ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", window.substr(0, window.find('\n'))}), 0);
  tab("dictate");
  struct Case {
    const char* pressed;
    const char* stored;
  };
  // The order in which the keys go down must not matter: "alt+ctrl+space" is stored as
  // "ctrl+alt+space".
  const Case cases[] = {
      {"F9", "F9"}, {"F10", "F10"}, {"ctrl+alt+h", "ctrl+alt+h"}, {"shift+F9", "shift+F9"},
      {"alt+ctrl+space", "ctrl+alt+space"}, {"ctrl+shift", "ctrl+shift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressed);
    // The number of calls so far is also the index of the call that this case will make.
    const size_t before = host_->calls_of("set_hotkey").size();
    click("#hotkey-change");
    // Keys sent before the page has begun to listen would be lost, so the button's changed label
    // is awaited first.
    ASSERT_TRUE(until("text('hotkey-change')", "Press keys…"));
    xtest_keys("tap", c.pressed);
    // Waits for exactly one more call, so a chord that was reported twice by the time of a poll
    // does not pass as one.
    ASSERT_TRUE(eventually([&] { return host_->calls_of("set_hotkey").size() == before + 1; }));
    EXPECT_EQ(host_->calls_of("set_hotkey")[before], Json::array({c.stored}));
    // The button has to be back before the next case clicks it; otherwise that click would meet a
    // capture that is still open.
    EXPECT_TRUE(until("text('hotkey-change')", "Change"));
  }
}

// The About tab says how the hotkey and the paste work on this desktop, in the host's words;
// when the host cannot say, the dashes stay.
TEST_F(PageSectionsTest, AboutTabShowsTheHotkeyAndPasteMethods) {
  tab("about");
  // offsetParent is null for an element that is not displayed, also when an ancestor hides it, so
  // this tells more than the element's own hidden flag.
  EXPECT_EQ(q("$('desktop-section').offsetParent !== null"), true);
  EXPECT_EQ(q("text('hotkey-method')"), "\xE2\x80\x94");  // the page loaded before the host could answer
  struct Case {
    std::string hotkey, paste;
  };
  // The second pair differs from the first in both texts, so it shows that new answers replace the
  // old ones. Its paste text is also what has to remain after the failing call at the end.
  const Case cases[] = {
      {"X11 key grab (Control+Space)", "Control+V through XTest"},
      {"X11 key grab through XWayland (Control+Space): works only while an X11 window has the focus",
       "Control+V through XTest on XWayland: reaches X11 windows only"},
  };
  for (const auto& c : cases) {
    // The case is captured by value because the operation stays registered in the host after this
    // pass of the loop.
    host_->set("get_desktop_methods", [c](const Json&) { return Json{{"hotkey", c.hotkey}, {"paste", c.paste}}; });
    eval(*window_, "showDesktopMethods(); null");
    EXPECT_TRUE(until("text('hotkey-method')", c.hotkey)) << q("text('hotkey-method')");
    EXPECT_TRUE(until("text('paste-method')", c.paste)) << q("text('paste-method')");
  }
  shot("about_desktop_methods.png");
  // A failing call leaves the last words alone and the page working.
  host_->set("get_desktop_methods", [](const Json&) -> Json { throw std::runtime_error("no answer"); });
  // The host's call fails, yet the function's promise resolves: the page deals with the failure
  // itself and does not pass it on as a rejection.
  EXPECT_EQ(settle(*window_, "showDesktopMethods()")["ok"], true);
  EXPECT_EQ(q("text('paste-method')"), cases[1].paste);
}

// The program pushes the desktop's answers as they come (setDesktopMethods): the About card
// follows, and what the desktop asks shows at the top of the page until nothing is asked.
TEST_F(PageSectionsTest, TheDesktopCardFollowsPushesAndTheQuestionShowsAtTheTop) {
  EXPECT_EQ(q("$('desktop-asking').hidden"), true);
  const std::string asking = "The desktop asks now (2 of 2): remote interaction â switch â"
                             "Allow Remote Interactionâ on.";
  // The state is dumped to JSON text and js_str() then makes a JavaScript string of it, so the
  // page function receives a string that holds JSON and not an object.
  eval(*window_, "setDesktopMethods(" +
                     js_str(Json{{"hotkey", "Desktop portal global shortcut (Press <Control>space)"},
                                 {"paste", "Desktop portal remote desktop (waiting for the desktop's approval)"},
                                 {"asking", asking}}
                                .dump()) +
                     "); null");
  EXPECT_TRUE(until("text('desktop-asking-text')", asking));
  EXPECT_EQ(q("$('desktop-asking').offsetParent !== null"), true);
  // Above the tabs, where a dialog attached to the window leaves it in view.
  EXPECT_EQ(q("$('desktop-asking').getBoundingClientRect().bottom <= document.querySelector('.tabs')"
              ".getBoundingClientRect().top"),
            true);
  shot("desktop_asking.png");
  // The second push changes the paste text and empties the question. An empty "asking" is what
  // takes the line at the top away again.
  eval(*window_, "setDesktopMethods(" +
                     js_str(Json{{"hotkey", "Desktop portal global shortcut (Press <Control>space)"},
                                 {"paste", "Desktop portal remote desktop keyboard (libei) and clipboard"},
                                 {"asking", ""}}
                                .dump()) +
                     "); null");
  EXPECT_TRUE(until("$('desktop-asking').hidden", true));
  tab("about");
  // This test gives the host no get_desktop_methods, so the texts in the About tab can only come
  // from the pushes.
  EXPECT_EQ(q("text('paste-method')"), "Desktop portal remote desktop keyboard (libei) and clipboard");
  EXPECT_EQ(q("text('hotkey-method')"), "Desktop portal global shortcut (Press <Control>space)");
}

// A small model store: the test moves the download along and the page follows.
struct Store {
  // Guards both fields below. The host's operations read and change them on the bridge's side
  // while the test changes them on its own.
  std::mutex mu;
  bool tiny_installed = false;
  // Has the shape of the get_download_status answer, so a poll can hand it out as it stands.
  Json status = Json{{"active", Json::object()}, {"done", Json::object()}};
};

// What a download reports before any byte or size is known. The page shows "Preparing…" for it
// instead of a percentage.
const Json kFetching = {{"progress", 0.0}, {"phase", "fetching"}, {"downloaded", 0}, {"total", 0}, {"speed", 0.0}};

// The store's download operations: a start makes `first` the model's running record, and each
// poll hands out the tables, every finished result once.
void serve_downloads(ScriptedHost& host, const std::shared_ptr<Store>& store, const std::string& name,
                     Json first = kFetching) {
  // Writes the record under `name` whatever model the page asked for. The tests check the
  // requested name separately, through calls_of().
  host.set("download_model_start", [store, name, first](const Json&) {
    std::lock_guard lock(store->mu);
    store->status["active"][name] = first;
    return Json{{"ok", true}};
  });
  host.set("get_download_status", [store](const Json&) {
    std::lock_guard lock(store->mu);
    // The copy is taken before "done" is emptied, and both happen under one lock, so a finished
    // result goes to one poll only. The "active" table is left alone and is reported again until
    // something changes it.
    Json out = store->status;
    store->status["done"] = Json::object();
    return out;
  });
}

// Follows one download from the click to the finished state. The lists and the configuration are
// computed from the store on each call, so they change only when the page really reads them again
// after the result.
TEST_F(PageSectionsTest, DownloadShowsProgressAndCompletionRefreshesTheLists) {
  auto store = std::make_shared<Store>();
  host_->set("get_all_models", [store](const Json&) {
    std::lock_guard lock(store->mu);
    return Json::array({Json{{"name", "tiny"}, {"size", "75 MB"}, {"installed", store->tiny_installed}, {"recommended", false}},
                        Json{{"name", "small"}, {"size", "485 MB"}, {"installed", false}, {"recommended", true},
                             {"languages", "99 languages"}}});
  });
  host_->set("get_all_llm_models", [](const Json&) {
    return Json::array({Json{{"name", "qwen2.5-1.5b"}, {"size", "1.1 GB"}, {"installed", true}, {"recommended", false}}});
  });
  host_->set("get_config", [store](const Json&) {
    std::lock_guard lock(store->mu);
    // The speech model appears here only once the store says it is installed, which ties the model
    // choice checked near the end to a fresh get_config call.
    return Json{{"model", nullptr}, {"installed_models", store->tiny_installed ? Json::array({"tiny"}) : Json::array()},
                {"language", "en"}, {"platform", "linux"}, {"device_id", -1}};
  });
  host_->set("get_llm_config", [](const Json&) {
    return Json{{"model", nullptr}, {"instructions_list", Json::array()}, {"active_id", "default"},
                {"installed_models", Json::array({"qwen2.5-1.5b"})}, {"process_enabled", false}};
  });
  serve_downloads(*host_, store, "tiny");
  // Sets the tables and the installed flag under one lock. Otherwise a poll could deliver the
  // finished result while the model list still called the model not installed, and the refreshed
  // row would be wrong.
  auto set_status = [store](Json active, Json done, bool installed) {
    std::lock_guard lock(store->mu);
    store->status = Json{{"active", std::move(active)}, {"done", std::move(done)}};
    store->tiny_installed = installed;
  };

  tab("models");
  ASSERT_TRUE(until("document.querySelectorAll('#speech-models .model-row').length", 2));
  // textContent joins the parts of a row without spaces, so "tiny75 MBDownload" is the name, the
  // size and the button's label.
  EXPECT_EQ(q("[...document.querySelectorAll('#speech-models .model-row')].map((r) => r.textContent)"),
            Json::array({"tiny75 MBDownload", "smallRecommended485 MB · 99 languagesDownload"}));
  EXPECT_EQ(q("document.querySelector('#llm-models .model-row').textContent"), "qwen2.5-1.5bInstalled1.1 GBDelete");

  // A JavaScript expression for the row, used as a prefix. It looks the row up anew each time, so
  // it still works when the list is rebuilt.
  const std::string row = "document.querySelector('.model-row[data-name=\"tiny\"]')";
  click(".model-row[data-name=\"tiny\"] .model-action");
  ASSERT_TRUE(until(row + ".querySelector('.progress-text').textContent", "Preparing…"));
  EXPECT_EQ(q(row + ".querySelector('.model-action').disabled"), true);
  // Compares the whole list of calls, so a click that started the download twice would fail here.
  EXPECT_EQ(host_->calls_of("download_model_start"), Json::array({Json::array({"tiny"})}));

  // The numbers agree with each other: 31,500,000 of 75,000,000 bytes is 0.42, shown as 42%, and
  // 2,500,000 bytes a second is shown as 2.5 MB/s, in decimal units.
  set_status(Json{{"tiny", {{"progress", 0.42}, {"phase", "downloading"}, {"downloaded", 31500000}, {"total", 75000000}, {"speed", 2500000.0}}}},
             Json::object(), false);
  ASSERT_TRUE(until(row + ".querySelector('.progress-text').textContent", "42% · 2.5 MB/s"));
  EXPECT_EQ(q(row + ".querySelector('.fill').style.width"), "42%");
  shot("settings_models_downloading.png");

  // A result whose error is null stands for success. The model leaves "active" in the same step.
  set_status(Json::object(), Json{{"tiny", {{"error", nullptr}}}}, true);
  ASSERT_TRUE(until(row + ".textContent", "tinyInstalled75 MBDelete"));
  EXPECT_EQ(q(row + ".querySelector('.progress').hidden"), true);
  // Said once the lists that the new model changes have been read again.
  EXPECT_TRUE(until("text('models-result')", "tiny installed"));
  // The new model can be chosen at once.
  ASSERT_TRUE(until("[...$('model-select').options].map((o) => o.value)", Json::array({"tiny"})));
  EXPECT_EQ(q("$('model-select').disabled"), false);

  // Polling stops once nothing runs.
  const auto polls = host_->calls_of("get_download_status").size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(host_->calls_of("get_download_status").size(), polls);
}

// After a download the page loads the new model only when none of its kind can be loaded: a
// newcomer's first models are ready at once, a running model is never switched away.
TEST_F(PageSectionsTest, AFirstModelIsUsedOnceDownloaded) {
  // One download each: the status that the page shows beforehand, what is downloaded, and which
  // load call has to follow, if any.
  struct Case {
    const char* label;
    std::string status;
    std::string kind;  // "speech" or "llm"
    std::string name;
    std::string load_op;  // the operation that loads it; empty when nothing may load
  };
  const std::string none = "No model installed \xE2\x80\x94 open settings to download one";
  // The cases build on each other, because a model stays installed for the later ones. In the
  // second, tiny is still installed but the status says that nothing is loaded, so base is loaded.
  // In the last, qwen2.5-1.5b is already installed, so llama-3.1-8b is not loaded although the
  // status speaks of no model.
  const std::vector<Case> cases = {
      {"first speech model", none, "speech", "tiny", "set_model"},
      {"loaded speech model deleted", "No model loaded \xE2\x80\x94 open settings to download one", "speech", "base", "set_model"},
      {"a speech model is loaded", "Ready \xE2\x80\x94 tiny on cpu (int8)", "speech", "small", ""},
      {"first language model", "Ready \xE2\x80\x94 tiny on cpu (int8)", "llm", "qwen2.5-1.5b", "set_llm_model"},
      {"a language model is installed", none, "llm", "llama-3.1-8b", ""},
  };
  auto store = std::make_shared<Store>();
  // The names installed so far, for both kinds of model, guarded by the store's mutex.
  auto installed = std::make_shared<std::set<std::string>>();
  // Builds a model list with the current installed marks. It takes the store's lock itself, so it
  // must not be called with that lock held.
  auto rows = [store, installed](std::vector<std::string> names) {
    std::lock_guard lock(store->mu);
    Json out = Json::array();
    for (const auto& n : names) {
      out.push_back(Json{{"name", n}, {"size", "1 MB"}, {"installed", installed->count(n) > 0}, {"recommended", false}});
    }
    return out;
  };
  host_->set("get_all_models", [rows](const Json&) { return rows({"tiny", "base", "small"}); });
  host_->set("get_all_llm_models", [rows](const Json&) { return rows({"qwen2.5-1.5b", "llama-3.1-8b"}); });
  host_->set("get_config", [store, installed](const Json&) {
    std::lock_guard lock(store->mu);
    Json names = Json::array();
    for (const char* n : {"tiny", "base", "small"}) {
      if (installed->count(n)) names.push_back(n);
    }
    // Names the first installed model in the fixed order, whatever was loaded last. In the second
    // case it says tiny while the page is expected to show base, the model it has just asked to
    // load.
    return Json{{"model", names.empty() ? Json(nullptr) : names[0]}, {"installed_models", names},
                {"language", "en"}, {"platform", "linux"}, {"device_id", -1}};
  });
  host_->set("get_llm_config", [store, installed](const Json&) {
    std::lock_guard lock(store->mu);
    Json names = Json::array();
    for (const char* n : {"qwen2.5-1.5b", "llama-3.1-8b"}) {
      if (installed->count(n)) names.push_back(n);
    }
    return Json{{"model", names.empty() ? Json(nullptr) : names[0]}, {"instructions_list", Json::array()},
                {"active_id", "default"}, {"installed_models", names}, {"process_enabled", false}};
  });
  host_->set("set_model", [](const Json&) { return Json(nullptr); });
  host_->set("set_llm_model", [](const Json&) { return Json(nullptr); });
  // Hands out each finished result once, in the way serve_downloads() does. That helper is not
  // used here because a start has to finish at once and for any name.
  host_->set("get_download_status", [store](const Json&) {
    std::lock_guard lock(store->mu);
    Json out = store->status;
    store->status["done"] = Json::object();
    return out;
  });
  for (const char* op : {"download_model_start", "download_llm_start"}) {
    // The download is over before the start is answered: the result waits in "done" for the next
    // poll and the model counts as installed. No running record ever appears.
    host_->set(op, [store, installed](const Json& args) {
      std::lock_guard lock(store->mu);
      const std::string name = args[0];
      store->status["done"][name] = {{"error", nullptr}};
      installed->insert(name);
      return Json{{"ok", true}};
    });
  }
  tab("models");
  tab("processing");
  tab("models");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log runs through all the cases, so each one looks at how many calls were added and not
    // at the total.
    const size_t speech_loads = host_->calls_of("set_model").size();
    const size_t llm_loads = host_->calls_of("set_llm_model").size();
    // Sets the status line that the program would have pushed. Each case needs its own, since it
    // is part of what the case is about.
    eval(*window_, "setStatus(" + Json(c.status).dump() + ", ''); null");
    // Three speech models and two language models.
    ASSERT_TRUE(until("document.querySelectorAll('.model-row').length", 5));
    click(".model-row[data-name=\"" + c.name + "\"] .model-action");
    ASSERT_TRUE(until("text('models-result')", c.name + " installed"));
    // Let the page act on the finished result.
    std::this_thread::sleep_for(500ms);
    // Read only after the pause above: a load that must not happen cannot be waited for, so the
    // page is given time to make the mistake.
    const Json speech = host_->calls_of("set_model");
    const Json llm = host_->calls_of("set_llm_model");
    // Both kinds are checked in each case. Downloading a language model must not load a speech
    // model, and the other way round.
    EXPECT_EQ(speech.size(), speech_loads + (c.load_op == "set_model" ? 1 : 0));
    EXPECT_EQ(llm.size(), llm_loads + (c.load_op == "set_llm_model" ? 1 : 0));
    if (!c.load_op.empty()) {
      EXPECT_EQ(host_->calls_of(c.load_op).back(), Json::array({c.name}));
      EXPECT_EQ(q(c.kind == "speech" ? "$('model-select').value" : "$('llm-select').value"), c.name);
    }
  }
}

// The configured model's folder has gone: the page names it, offers its download under the
// status, shows the progress in the Models tab and uses the model once it is there.
TEST_F(PageSectionsTest, AMissingModelsDownloadIsOfferedAndUsed) {
  // Begins with tiny neither installed nor configured. The store then carries the download, and
  // its installed flag changes the list and the configuration together.
  auto store = std::make_shared<Store>();
  host_->set("get_all_models", [store](const Json&) {
    std::lock_guard lock(store->mu);
    return Json::array({Json{{"name", "tiny"}, {"size", "75 MB"}, {"installed", store->tiny_installed}, {"recommended", false}}});
  });
  host_->set("get_all_llm_models", [](const Json&) { return Json::array(); });
  host_->set("get_config", [store](const Json&) {
    std::lock_guard lock(store->mu);
    return Json{{"model", store->tiny_installed ? Json("tiny") : Json(nullptr)},
                {"installed_models", store->tiny_installed ? Json::array({"tiny"}) : Json::array()},
                {"language", "en"}, {"platform", "linux"}, {"device_id", -1}};
  });
  // The first record is already under way, 22.5 of 75 million bytes, which is the 30% expected in
  // the row below.
  serve_downloads(*host_, store, "tiny",
                  {{"progress", 0.3}, {"phase", "downloading"}, {"downloaded", 22500000}, {"total", 75000000}, {"speed", 2500000.0}});
  host_->set("set_model", [](const Json&) { return Json(nullptr); });

  const std::string missing = "The speech model tiny is missing from the models folder \xE2\x80\x94 download it again";
  EXPECT_EQ(q("$('missing-model').hidden"), true);
  // Does what the program does when the model's folder is gone: it sets the status and then offers
  // the download by the model's name.
  eval(*window_, "setStatus(" + js_str(missing) + ", 'red'); offerModelDownload('tiny'); null");
  EXPECT_EQ(q("[text('status-text'), $('missing-model').hidden, text('missing-model')]"),
            Json::array({missing, false, "Download tiny"}));
  EXPECT_EQ(q("$('missing-model').offsetParent !== null"), true);
  shot("settings_missing_model.png");

  click("#missing-model");
  // One click has to do two things: start this download once, and bring the Models tab to the
  // front, which the next check reads.
  ASSERT_TRUE(eventually([&] { return host_->calls_of("download_model_start") == Json::array({Json::array({"tiny"})}); }));
  EXPECT_EQ(q("$('pane-models').hidden"), false);
  const std::string row = "document.querySelector('.model-row[data-name=\"tiny\"]')";
  // The row may not exist yet just after the tab has opened. The && then yields null, which does
  // not match and is simply polled again, instead of an error on a missing element.
  ASSERT_TRUE(until(row + " && " + row + ".querySelector('.progress-text').textContent", "30% · 2.5 MB/s"));
  EXPECT_EQ(q("$('missing-model').hidden"), true);
  {
    std::lock_guard lock(store->mu);
    // The result and the installed flag change under the same lock, so when the page reacts to the
    // result, the lists already contain the model.
    store->status = Json{{"active", Json::object()}, {"done", {{"tiny", {{"error", nullptr}}}}}};
    store->tiny_installed = true;
  }
  // Nobody chooses the model in this test, so the one set_model call has to come from the page
  // itself.
  ASSERT_TRUE(eventually([&] { return host_->calls_of("set_model") == Json::array({Json::array({"tiny"})}); }));
}

// A running download shows bytes, time left, "Verifying…" and a Cancel control; a cancelled
// one leaves a row that offers to resume.
TEST_F(PageSectionsTest, DownloadCanBeCancelledAndResumed) {
  auto store = std::make_shared<Store>();
  // The bytes kept from a stopped download, under the store's mutex. At 0 the model list has no
  // "partial" field at all, and the row offers a plain Download.
  auto partial = std::make_shared<std::int64_t>(0);
  host_->set("get_all_models", [store, partial](const Json&) {
    std::lock_guard lock(store->mu);
    Json tiny{{"name", "tiny"}, {"size", "75 MB"}, {"installed", false}, {"recommended", false}};
    if (*partial > 0) tiny["partial"] = *partial;
    return Json::array({tiny});
  });
  host_->set("get_all_llm_models", [](const Json&) { return Json::array(); });
  serve_downloads(*host_, store, "tiny");
  // Stops the running record, reports the result as cancelled and keeps 31,500,000 bytes, all
  // under one lock, so the list that the page reads after the result already offers to resume.
  host_->set("cancel_download", [store, partial](const Json&) {
    std::lock_guard lock(store->mu);
    store->status = Json{{"active", Json::object()},
                         {"done", {{"tiny", {{"error", "Download cancelled"}, {"cancelled", true}}}}}};
    *partial = 31500000;
    return Json{{"ok", true}};
  });
  // Replaces the running record of tiny, which the start operation has put there first. The next
  // poll shows it.
  auto set_active = [store](Json record) {
    std::lock_guard lock(store->mu);
    store->status["active"]["tiny"] = std::move(record);
  };
  const std::string row = "document.querySelector('.model-row[data-name=\"tiny\"]')";

  tab("models");
  ASSERT_TRUE(until("document.querySelectorAll('#speech-models .model-row').length", 1));
  EXPECT_EQ(q(row + ".textContent"), "tiny75 MBDownload");
  // No Cancel control while nothing runs; it comes with the download and has to be gone again
  // after the cancel.
  EXPECT_EQ(q(row + ".querySelector('.cancel-btn') === null"), true);
  click(".model-row[data-name=\"tiny\"] .model-action");
  ASSERT_TRUE(until(row + ".querySelector('.cancel-btn') !== null", true));

  // The time left is the remaining bytes over the speed, rounded up: 43,500,000 / 2,500,000 =
  // 17.4, shown as 18 s, and 1,485,000,000 / 100,000 = 14,850 s, which is 4 h 7.5 min, shown as 4
  // h 8 min. With a speed of 0 no time is shown, and while verifying a word stands in place of the
  // speed.
  const struct {
    const char* label;
    Json record;
    const char* text;
    const char* detail;
  } steps[] = {
      {"downloading", {{"progress", 0.42}, {"phase", "downloading"}, {"downloaded", 31500000}, {"total", 75000000}, {"speed", 2500000.0}},
       "42% · 2.5 MB/s", "31.5 MB of 75.0 MB · 18 s left"},
      {"long wait", {{"progress", 0.01}, {"phase", "downloading"}, {"downloaded", 15000000}, {"total", 1500000000}, {"speed", 100000.0}},
       "1% · 100 KB/s", "15.0 MB of 1.50 GB · 4 h 8 min left"},
      {"no speed yet", {{"progress", 0.0}, {"phase", "downloading"}, {"downloaded", 0}, {"total", 75000000}, {"speed", 0.0}},
       "0% · 0 B/s", "0 B of 75.0 MB"},
      {"verifying", {{"progress", 0.42}, {"phase", "verifying"}, {"downloaded", 31500000}, {"total", 75000000}, {"speed", 0.0}},
       "42% · Verifying…", "31.5 MB of 75.0 MB"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.label);
    set_active(st.record);
    // The detail line is awaited because it differs from one step to the next. The percentage
    // comes from the same record and can then be read without waiting.
    ASSERT_TRUE(until(row + ".querySelector('.progress-detail').textContent", st.detail));
    EXPECT_EQ(q(row + ".querySelector('.progress-text').textContent"), st.text);
  }
  shot("settings_models_cancel.png");

  click(".model-row[data-name=\"tiny\"] .cancel-btn");
  ASSERT_TRUE(until("text('models-result')", "tiny: download cancelled — Resume continues where it stopped"));
  EXPECT_EQ(host_->calls_of("cancel_download"), Json::array({Json::array({"tiny"})}));
  // The row has been read again: the 31,500,000 kept bytes show as 31.5 MB, and the button says
  // Resume.
  ASSERT_TRUE(until(row + ".textContent", "tiny75 MB · 31.5 MB downloaded, can be resumedResume"));
  EXPECT_EQ(q(row + ".querySelector('.cancel-btn') === null"), true);
  EXPECT_EQ(q(row + ".querySelector('.progress').hidden"), true);
  EXPECT_EQ(q(row + ".querySelector('.model-action').disabled"), false);
  // Resume starts the download again.
  click(".model-row[data-name=\"tiny\"] .model-action");
  // The second start in the log is the resume; the page uses the same operation for it as for the
  // first download.
  EXPECT_TRUE(eventually([&] { return host_->calls_of("download_model_start").size() == 2; }));
}

// Covers two kinds of failure. A refused request is answered with an error at once and shown below
// the list, while a job that starts and fails later is shown in the model's own row. The end
// checks that a retry clears the row.
TEST_F(PageSectionsTest, ModelErrorsAreShown) {
  host_->set("get_all_models", [](const Json&) {
    return Json::array({Json{{"name", "base"}, {"size", "145 MB"}, {"installed", true}, {"recommended", false}},
                        Json{{"name", "tiny"}, {"size", "75 MB"}, {"installed", false}, {"recommended", false}}});
  });
  host_->set("get_all_llm_models", [](const Json&) {
    return Json::array({Json{{"name", "llama-3.1-8b"}, {"size", "4.9 GB"}, {"installed", false}, {"recommended", true}}});
  });
  // Results waiting for the next poll. It shares `mu` with the operations below that fill it.
  auto done = std::make_shared<Json>(Json::object());
  auto mu = std::make_shared<std::mutex>();
  host_->set("get_download_status", [done, mu](const Json&) {
    std::lock_guard lock(*mu);
    // Copies the waiting results before they are emptied below, so a failure is told to the page
    // once.
    Json out = Json{{"active", Json::object()}, {"done", *done}};
    *done = Json::object();
    return out;
  });
  struct Case {
    std::string op;
    Json answer;
    std::string selector;
    std::string shown;
  };
  // One button class serves all three: base is installed, so its button deletes, while the other
  // two models are not, so theirs download.
  const std::vector<Case> cases = {
      {"download_model_start", Json{{"error", "Already downloading this model"}}, ".model-row[data-name=\"tiny\"] .model-action",
       "tiny: Already downloading this model"},
      {"download_llm_start", Json{{"error", "Unknown model"}}, ".model-row[data-name=\"llama-3.1-8b\"] .model-action",
       "llama-3.1-8b: Unknown model"},
      {"delete_model", Json{{"error", "A download of this model is running"}}, ".model-row[data-name=\"base\"] .model-action",
       "base: A download of this model is running"},
  };
  tab("models");
  ASSERT_TRUE(until("document.querySelectorAll('.model-row').length", 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The answer is copied into the operation, which outlives this pass of the loop.
    host_->set(c.op, [answer = c.answer](const Json&) { return answer; });
    click(c.selector);
    ASSERT_TRUE(until("text('models-result')", c.shown));
    EXPECT_EQ(q("$('models-result').classList.contains('bad')"), true);
  }
  // A job that ends with an error tells it in its own row, in words (its own text on hover),
  // and offers Retry; the error stays through a refresh of the list and goes with the retry.
  // An older host without the words shows the error text itself.
  const std::string words = "The model server no longer has this model's files (error 404). Try again later.";
  const std::string detail = "model.bin: 404 Client Error: Not Found for url: http://127.0.0.1:1/x";
  // The first result carries words for the user, so the raw error moves to the hover text. The
  // second has none, so the error itself is shown and the hover text stays empty.
  const struct {
    Json result;
    std::string shown, title;
  } failures[] = {
      {Json{{"error", detail}, {"message", words}}, words, detail},
      {Json{{"error", "HTTP 500 from the server"}}, "HTTP 500 from the server", ""},
  };
  const std::string tiny = "document.querySelector('.model-row[data-name=\"tiny\"]')";
  // The results that the coming starts will end with, taken from the front, one for each start.
  auto results = std::make_shared<std::vector<Json>>();
  host_->set("download_model_start", [done, mu, results](const Json&) {
    std::lock_guard lock(*mu);
    // With nothing queued, the start is accepted and no result follows.
    if (!results->empty()) {
      *done = Json{{"tiny", results->front()}};
      results->erase(results->begin());
    }
    return Json{{"ok", true}};
  });
  for (const auto& f : failures) {
    SCOPED_TRACE(f.shown);
    {
      std::lock_guard lock(*mu);
      // Queued before the click, so that the start finds it.
      results->push_back(f.result);
    }
    click(".model-row[data-name=\"tiny\"] .model-action");
    // Gives null until the row has an error element, and the element's text after that, so one
    // expression can be polled through both states.
    ASSERT_TRUE(until(tiny + ".querySelector('.model-error') && " + tiny + ".querySelector('.model-error').textContent",
                      f.shown));
    EXPECT_EQ(q(tiny + ".querySelector('.model-error').title"), f.title);
    EXPECT_EQ(q(tiny + ".querySelector('.model-action').textContent"), "Retry");
    EXPECT_EQ(q(tiny + ".querySelector('.model-action').disabled"), false);
    // Nothing about it at the foot of the list, away from its row.
    EXPECT_EQ(q("$('models-result').hidden"), true);
    // Compares addresses to do this part in the first pass only, which works because the loop
    // variable is a reference into the array.
    if (&f == &failures[0]) {
      shot("settings_models_download_failed.png");
      // The list is read again (another model finished, the tab reopened): the error stays.
      eval(*window_, "loadModels(); null");
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(q(tiny + ".querySelector('.model-error').textContent"), words);
    }
  }
  // Retry starts the download again, and the error goes while it runs.
  host_->set("download_model_start", [](const Json&) { return Json{{"ok", true}}; });
  // From here on each poll reports tiny as running, without an end, so the row keeps its progress
  // bar for the last check.
  host_->set("get_download_status", [](const Json&) {
    return Json{{"active", {{"tiny", {{"progress", 0.1}, {"phase", "downloading"}, {"downloaded", 1}, {"total", 10}, {"speed", 1.0}}}}},
                {"done", Json::object()}};
  });
  // The failed attempts are in the log as well, so the retry is recognised as one more call than
  // before.
  const auto starts = host_->calls_of("download_model_start").size();
  click(".model-row[data-name=\"tiny\"] .model-action");
  EXPECT_TRUE(eventually([&] { return host_->calls_of("download_model_start").size() == starts + 1; }));
  EXPECT_TRUE(until(tiny + ".querySelector('.model-error') === null", true));
  EXPECT_EQ(q(tiny + ".querySelector('.progress').hidden"), false);
}

// Folders that the user put into the models folder: listed with a badge and Delete, whether or
// not they can be used (there is nothing to download for a name of the user's own); the way to
// the folder and its failure.
TEST_F(PageSectionsTest, FoldersPlacedByHandAreListedWithDeleteAndTheFolderOpens) {
  // Three different situations: a known model whose files are unusable, a usable folder of the
  // user's own, and an unusable one of the user's own. Only the first can be downloaded, so only
  // its button says Download.
  host_->set("get_all_models", [](const Json&) {
    return Json::array({Json{{"name", "tiny"}, {"size", "75 MB"}, {"installed", false}, {"recommended", false},
                             {"problem", "model.bin is truncated"}},
                        Json{{"name", "mine"}, {"size", "77 MB"}, {"installed", true}, {"recommended", false},
                             {"hand_placed", true}, {"wait", {{"seconds", 1.2}, {"measured", false}}}},
                        Json{{"name", "broken"}, {"size", "1 MB"}, {"installed", false}, {"recommended", false},
                             {"hand_placed", true}, {"problem", "the model folder has no vocabulary"}}});
  });
  host_->set("get_all_llm_models", [](const Json&) { return Json::array(); });
  host_->set("delete_model", [](const Json&) { return Json{{"ok", true}}; });
  tab("models");
  ASSERT_TRUE(until("document.querySelectorAll('.model-row').length", 3));
  const auto row = [](const std::string& name) { return "document.querySelector('.model-row[data-name=\"" + name + "\"]')"; };
  struct Case {
    std::string name, action, error;
    bool badge;
  };
  // The host gives the bare reason and the page builds the sentence around it. "Download replaces
  // it." is added for tiny alone, as there is no download for a folder placed by hand.
  for (const Case& c : {Case{"tiny", "Download", "The folder tiny in the models folder cannot be used: model.bin is truncated. Download replaces it.", false},
                        Case{"mine", "Delete", "", true},
                        Case{"broken", "Delete", "The folder broken in the models folder cannot be used: the model folder has no vocabulary.", true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q(row(c.name) + ".querySelector('.model-action').textContent"), c.action);
    EXPECT_EQ(q("(" + row(c.name) + ".querySelector('.model-error') || {textContent: ''}).textContent"), c.error);
    EXPECT_EQ(q(row(c.name) + ".textContent.includes('Placed by hand')"), c.badge);
  }
  EXPECT_EQ(q(row("mine") + ".querySelector('.model-wait').textContent"),
            "About 1.2 s after a 10-second dictation (estimated on this computer)");
  click(".model-row[data-name=\"broken\"] .model-action");
  // The broken folder has to be deletable too, although it does not count as installed.
  EXPECT_TRUE(eventually([&] { return host_->calls_of("delete_model") == Json::array({Json::array({"broken"})}); }))
      << host_->calls_of("delete_model").dump();
  // A button wired to the wrong action would have asked for a download of "broken".
  EXPECT_TRUE(host_->calls_of("download_model_start").empty());

  // The failure comes as an ordinary answer with an "error" field, not as a thrown exception, and
  // still has to be shown.
  host_->set("open_models_folder", [](const Json&) { return Json{{"error", "No file manager opened the models folder"}}; });
  click("#open-models-folder");
  EXPECT_TRUE(until("text('models-result')", "No file manager opened the models folder"));
}

// Without the voice-activity model the Dictate tab says what does not work and gets it: the
// download's failure in words with Retry, and the warning gone once the file is there.
TEST_F(PageSectionsTest, TheVoiceActivityWarningTellsWhatStopsAndGetsIt) {
  // Guards the state and the waiting results together, so both can change in one step.
  auto mu = std::make_shared<std::mutex>();
  auto state = std::make_shared<Json>(Json{{"state", "missing"}, {"file", "vad.bin"}, {"downloading", false}});
  auto done = std::make_shared<Json>(Json::object());
  host_->set("get_voice_activity", [mu, state](const Json&) {
    std::lock_guard lock(*mu);
    return *state;
  });
  host_->set("get_download_status", [mu, done](const Json&) {
    std::lock_guard lock(*mu);
    Json out{{"active", Json::object()}, {"done", *done}};
    *done = Json::object();
    return out;
  });
  // The end of the warning that both states share; only the word before it differs.
  const std::string stops = ": auto-stop, the live words and the checks of every word do not work.";
  // The loop leaves the state on "damaged", and the text expected after the failed download below
  // depends on that.
  for (const char* what : {"missing", "damaged"}) {
    SCOPED_TRACE(what);
    {
      std::lock_guard lock(*mu);
      (*state)["state"] = what;
    }
    // Makes the page ask again, since the state changed in the host without any notice to the
    // page.
    eval(*window_, "loadVoiceActivity(); null");
    EXPECT_TRUE(until("text('vad-warning-text')", std::string("The voice-activity model (vad.bin) is ") + what + stops));
    EXPECT_EQ(q("$('vad-warning').hidden"), false);
    EXPECT_EQ(q("$('vad-get').textContent"), "Download it");
  }
  const std::string words = "The model server could not be reached. Check the internet connection. Retry to try again.";
  // The start succeeds and the failure follows through the poll, as with a model's download. The
  // result is filed under "voice-activity" and not under a model's name.
  host_->set("download_voice_activity", [mu, done, words](const Json&) {
    std::lock_guard lock(*mu);
    *done = Json{{"voice-activity", {{"error", "connect failed"}, {"message", words}}}};
    return Json{{"ok", true}};
  });
  click("#vad-get");
  EXPECT_TRUE(until("text('vad-warning-text')", std::string("The voice-activity model (vad.bin) is damaged") + stops + " " + words));
  EXPECT_EQ(q("$('vad-get').textContent"), "Retry");
  // Nothing about it in the models' list.
  EXPECT_EQ(q("$('models-result').hidden"), true);

  // The result and the new state are set under one lock. If the state came later, the page could
  // read it after the result, still find the model damaged and keep the warning.
  host_->set("download_voice_activity", [mu, done, state](const Json&) {
    std::lock_guard lock(*mu);
    *done = Json{{"voice-activity", {{"error", nullptr}}}};
    *state = Json{{"state", "ok"}};
    return Json{{"ok", true}};
  });
  click("#vad-get");
  EXPECT_TRUE(until("$('vad-warning').hidden", true));
  // The first attempt and the retry, one call each.
  EXPECT_EQ(host_->calls_of("download_voice_activity").size(), 2u);
}

// The instruction list kept the way the host keeps it.
struct Instructions {
  // Guards the list, the active id and the counter.
  std::mutex mu;
  Json list = Json::array({Json{{"id", "default"}, {"name", "Grammar Fix"}, {"text", "Fix grammar."}},
                           Json{{"id", "smart-fix"}, {"name", "Smart Fix"}, {"text", "Clean up."}}});
  // The id of an entry in `list`. Deleting that entry makes the first remaining one active, so the
  // id does not point at nothing.
  std::string active = "default";
  int next = 1;
};

// Takes the editor through adding, saving, activating and deleting. The host's side is a small
// working model of the list, so the page is checked against what it reads back and not against its
// own memory.
TEST_F(PageSectionsTest, InstructionEditorAddsEditsActivatesAndDeletes) {
  auto in = std::make_shared<Instructions>();
  host_->set("get_llm_config", [in](const Json&) {
    std::lock_guard lock(in->mu);
    return Json{{"model", "qwen2.5-1.5b"}, {"instructions_list", in->list}, {"active_id", in->active},
                {"installed_models", Json::array({"qwen2.5-1.5b"})}, {"process_enabled", true}};
  });
  host_->set("add_llm_instruction", [in](const Json&) {
    std::lock_guard lock(in->mu);
    // Gives ids of digits only. The first is "17000000" followed by 1, the "170000001" that the
    // checks below expect.
    const std::string id = "17000000" + std::to_string(in->next++);
    in->list.push_back(Json{{"id", id}, {"name", "New instruction"}, {"text", ""}});
    return Json{{"id", id}, {"name", "New instruction"}};
  });
  host_->set("save_llm_instruction", [in](const Json& a) {
    std::lock_guard lock(in->mu);
    // The arguments are the id, the name and the text, in that order. An id that is not in the
    // list changes nothing.
    for (auto& i : in->list) if (i["id"] == a[0]) { i["name"] = a[1]; i["text"] = a[2]; break; }
    return Json{{"ok", true}};
  });
  host_->set("set_active_instruction", [in](const Json& a) {
    std::lock_guard lock(in->mu);
    in->active = a[0].get<std::string>();
    return Json();
  });
  host_->set("delete_llm_instruction", [in](const Json& a) {
    std::lock_guard lock(in->mu);
    // Refuses before touching anything. The list therefore never becomes empty, and taking its
    // first entry below is valid.
    if (in->list.size() <= 1) return Json{{"error", "Cannot delete the last instruction"}};
    Json kept = Json::array();
    for (auto& i : in->list) if (i["id"] != a[0]) kept.push_back(i);
    in->list = kept;
    if (in->active == a[0].get<std::string>()) in->active = in->list[0]["id"].get<std::string>();
    return Json{{"ok", true}};
  });
  // The mark of the active entry is part of the item's text, so "Grammar FixActive" is the name
  // followed by the mark, and one comparison covers order, names and the active entry.
  const std::string names = "[...document.querySelectorAll('.instruction-item')].map((i) => i.textContent)";

  tab("processing");
  ASSERT_TRUE(until(names, Json::array({"Grammar FixActive", "Smart Fix"})));
  // Without any click the editor already holds the active instruction.
  EXPECT_EQ(q("$('instruction-name-input').value"), "Grammar Fix");
  EXPECT_EQ(q("$('process-switch').checked"), true);
  EXPECT_EQ(q("$('llm-select').value"), "qwen2.5-1.5b");

  // Add: the new one is appended, selected for editing, not active.
  click("#add-instruction");
  ASSERT_TRUE(until(names, Json::array({"Grammar FixActive", "Smart Fix", "New instruction"})));
  // Being selected for editing and being active are separate: the new entry is the first and not
  // the second.
  EXPECT_EQ(q("document.querySelector('.instruction-item.selected').textContent"), "New instruction");
  EXPECT_EQ(q("[$('instruction-name-input').value, $('instruction-text').value]"), Json::array({"New instruction", ""}));

  // Edit and save, with text that is not plain ASCII.
  eval(*window_, "document.getElementById('instruction-name-input').value = 'Formell ✉';"
                 " document.getElementById('instruction-text').value = 'Schreib höflich.\\nKeine Emojis 🙂'; null");
  click("#save-instruction");
  ASSERT_TRUE(until(names, Json::array({"Grammar FixActive", "Smart Fix", "Formell ✉"})));
  // The script above writes the line break as a JavaScript escape, so a real line break has to
  // reach the host, with the accents and emoji intact.
  EXPECT_EQ(host_->calls_of("save_llm_instruction").back(),
            Json::array({"170000001", "Formell ✉", "Schreib höflich.\nKeine Emojis 🙂"}));
  shot("settings_processing.png");

  // Make it the active one.
  click("#activate-instruction");
  ASSERT_TRUE(until(names, Json::array({"Grammar Fix", "Smart Fix", "Formell ✉Active"})));
  EXPECT_EQ(host_->calls_of("set_active_instruction").back(), Json::array({"170000001"}));

  // Delete the active one: the first becomes active; then delete down to one and get refused.
  click("#delete-instruction");
  ASSERT_TRUE(until(names, Json::array({"Grammar FixActive", "Smart Fix"})));
  // Delete acts on the entry that is selected, so another one is picked first.
  click(".instruction-item[data-id=\"smart-fix\"]");
  click("#delete-instruction");
  ASSERT_TRUE(until(names, Json::array({"Grammar FixActive"})));
  click("#delete-instruction");
  // A single entry is left, so the host refuses. The page shows the host's words and keeps the
  // entry in its list.
  ASSERT_TRUE(until("text('instruction-result')", "Cannot delete the last instruction"));
  EXPECT_EQ(q("$('instruction-result').classList.contains('bad')"), true);
  EXPECT_EQ(q(names), Json::array({"Grammar FixActive"}));
}

// Checks that the switch and the choice of a language model send the right values, and that a
// refused change does not stay visible.
TEST_F(PageSectionsTest, SwitchAndLanguageModelChoiceCallTheHost) {
  host_->set("get_llm_config", [](const Json&) {
    return Json{{"model", nullptr}, {"instructions_list", Json::array({Json{{"id", "default"}, {"name", "Grammar Fix"}, {"text", "x"}}})},
                {"active_id", "default"}, {"installed_models", Json::array({"qwen2.5-1.5b", "llama-3.1-8b"})},
                {"process_enabled", false}};
  });
  host_->set("set_process_enabled", [](const Json&) { return Json(); });
  host_->set("set_llm_model", [](const Json&) { return Json(); });
  tab("processing");
  // One more option than there are installed language models.
  ASSERT_TRUE(until("$('llm-select').options.length", 3));
  EXPECT_EQ(q("$('process-switch').checked"), false);
  click("#process-switch");
  // Waits for the first call before clicking again, so the two calls reach the log in a known
  // order.
  ASSERT_TRUE(eventually([&] { return host_->calls_of("set_process_enabled").size() == 1; }));
  click("#process-switch");
  ASSERT_TRUE(eventually([&] { return host_->calls_of("set_process_enabled").size() == 2; }));
  // The arguments are the new states as real booleans: on, then off.
  EXPECT_EQ(host_->calls_of("set_process_enabled"), Json::array({Json::array({true}), Json::array({false})}));
  eval(*window_, "(() => { const s = document.getElementById('llm-select'); s.value = 'llama-3.1-8b';"
                 " s.dispatchEvent(new Event('change')); })(); null");
  ASSERT_TRUE(eventually([&] { return host_->calls_of("set_llm_model").size() == 1; }));
  EXPECT_EQ(host_->calls_of("set_llm_model")[0], Json::array({"llama-3.1-8b"}));
  // A refused switch goes back and says why.
  host_->set("set_process_enabled", [](const Json&) -> Json { throw std::runtime_error("settings are read-only"); });
  click("#process-switch");
  ASSERT_TRUE(until("text('process-result')", "settings are read-only"));
  // Off is the state that the second click stored, so the refused third click has to bring the
  // switch back to it.
  EXPECT_EQ(q("$('process-switch').checked"), false);
}

TEST_F(PageSectionsTest, HistoryListsNewestFirstCopiesAndClears) {
  // Newest first, as the page is expected to list them. The second entry has no instruction name,
  // and its heading has to do without one.
  auto history = std::make_shared<Json>(Json::array(
      {Json{{"timestamp", "2026-03-02T09:15:04.120000"}, {"raw", "grüße aus köln 👋"}, {"processed", "Grüße aus Köln! 👋"},
            {"instruction_name", "Grammar Fix"}},
       Json{{"timestamp", "2026-03-01T18:00:00"}, {"raw", "日本語のテキスト"}, {"processed", "日本語のテキスト"},
            {"instruction_name", nullptr}}}));
  auto mu = std::make_shared<std::mutex>();
  host_->set("get_history", [history, mu](const Json&) { std::lock_guard l(*mu); return *history; });
  host_->set("clear_history", [history, mu](const Json&) {
    std::lock_guard l(*mu);
    *history = Json::array();
    return Json{{"ok", true}};
  });
  const std::string texts = "[...document.querySelectorAll('.history-text')].map((e) => e.textContent)";
  tab("history");
  ASSERT_TRUE(until(texts, Json::array({"Grüße aus Köln! 👋", "日本語のテキスト"})));
  // The time is cut to minutes, from 2026-03-02T09:15:04.120000 to 2026-03-02 09:15. The rest is
  // the instruction's name, if there is one, and the labels of the two buttons.
  EXPECT_EQ(q("[...document.querySelectorAll('.history-head')].map((e) => e.textContent)"),
            Json::array({"2026-03-02 09:15Grammar FixPaste againCopy", "2026-03-01 18:00Paste againCopy"}));
  shot("settings_history.png");

  // The copy writes the entry's final text.
  EXPECT_EQ(settle(*window_, "copyText('Grüße 👋').then((ok) => ok)")["ok"], true);

  // A new dictation shows up at the top.
  {
    std::lock_guard l(*mu);
    // The host's history changes first, so that the page finds the entry when the new
    // transcription makes it read the list again.
    history->insert(history->begin(), Json{{"timestamp", "2026-03-03T10:00:00.5"}, {"raw", "new"}, {"processed", "New."},
                                           {"instruction_name", nullptr}});
  }
  window_->evaluate_script("setTranscription('new', 'New.', null)");
  ASSERT_TRUE(until(texts, Json::array({"New.", "Grüße aus Köln! 👋", "日本語のテキスト"})));

  // Clearing asks first; "Keep" keeps everything.
  click("#clear-history");
  ASSERT_TRUE(until("$('clear-history-confirm').hidden", false));
  click("#clear-history-no");
  ASSERT_TRUE(until("$('clear-history-confirm').hidden", true));
  // Neither opening the question nor answering "Keep" may have reached the host.
  EXPECT_EQ(host_->calls_of("clear_history").size(), 0u);
  EXPECT_EQ(q(texts), Json::array({"New.", "Grüße aus Köln! 👋", "日本語のテキスト"}));
  click("#clear-history");
  ASSERT_TRUE(until("$('clear-history-confirm').hidden", false));
  click("#clear-history-yes");
  ASSERT_TRUE(until(texts, Json::array()));
  EXPECT_EQ(q("text('history-list')"), "No transcriptions yet");
  EXPECT_EQ(host_->calls_of("clear_history").size(), 1u);
  EXPECT_EQ(q("$('clear-history-confirm').hidden"), true);
}

// Three outcomes of one check: up to date, a newer version with a link to it, and a failed check,
// which the host reports with a null "latest".
TEST_F(PageSectionsTest, UpdateCheckStates) {
  struct Case {
    Json answer;
    std::string shown;
    bool bad;
    bool link;
  };
  const Case cases[] = {
      {Json{{"current", "0.1.1"}, {"latest", "0.1.1"}, {"update_available", false}}, "You are up to date (0.1.1).", false, false},
      {Json{{"current", "0.1.1"}, {"latest", "0.2.0"}, {"update_available", true}},
       "Version 0.2.0 is available. Open the download page", false, true},
      {Json{{"current", "0.1.1"}, {"latest", nullptr}, {"update_available", false}},
       "The update check failed. Try again later.", true, false},
  };
  host_->set("open_download_page", [](const Json&) { return Json{{"ok", true}}; });
  tab("about");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // The answer is copied into the operation, which stays registered after the pass ends.
    host_->set("check_update", [answer = c.answer](const Json&) { return answer; });
    // Emptied first, so that the text awaited below can only come from this check.
    eval(*window_, "document.getElementById('update-result').textContent = ''; null");
    click("#check-update");
    ASSERT_TRUE(until("text('update-result')", c.shown));
    EXPECT_EQ(q("$('update-result').classList.contains('bad')"), c.bad);
    // The double negation turns the element, or null when there is none, into a boolean that can
    // be compared.
    EXPECT_EQ(q("!!$('download-link')"), c.link);
    if (c.link) {
      click("#download-link");
      // Only one of the cases has a link, so one call is the total for the whole test.
      ASSERT_TRUE(eventually([&] { return host_->calls_of("open_download_page").size() == 1; }));
    }
  }
}

// Each speech model's row tells the wait after a 10-second dictation on this computer, and
// whether it was measured (the model dictated with) or estimated from it; a row without a
// figure says nothing about it. The size is in the unit of the download's progress.
TEST_F(PageSectionsTest, ModelRowsTellTheWaitMeasuredOrEstimated) {
  // The waits cover the forms of the figure: 0.8 and 1.5 keep one decimal, 15.17 is shown as 15,
  // and null leaves the line out.
  host_->set("get_all_models", [](const Json&) {
    return Json::array({Json{{"name", "tiny"}, {"size", "78 MB"}, {"installed", true}, {"recommended", false},
                             {"languages", "99 languages"}, {"wait", {{"seconds", 0.8}, {"measured", true}}}},
                        Json{{"name", "base"}, {"size", "148 MB"}, {"installed", false}, {"recommended", true},
                             {"languages", "99 languages"}, {"wait", {{"seconds", 1.5}, {"measured", false}}}},
                        Json{{"name", "medium"}, {"size", "1.5 GB"}, {"installed", false}, {"recommended", false},
                             {"languages", "99 languages"}, {"wait", {{"seconds", 15.17}, {"measured", false}}}},
                        Json{{"name", "large"}, {"size", "1.5 GB"}, {"installed", false}, {"recommended", false},
                             {"languages", "English only"}, {"wait", nullptr}}});
  });
  host_->set("get_all_llm_models", [](const Json&) { return Json::array(); });
  tab("models");
  ASSERT_TRUE(until("document.querySelectorAll('#speech-models .model-row').length", 4));
  // Reads the information part of each row only, so the buttons' labels are not in the expected
  // texts.
  EXPECT_EQ(q("[...document.querySelectorAll('#speech-models .model-row')].map((r) => r.querySelector('.model-info').textContent)"),
            Json::array({"tinyInstalled78 MB · 99 languagesAbout 0.8 s after a 10-second dictation (measured on this computer)",
                         "baseRecommended148 MB · 99 languagesAbout 1.5 s after a 10-second dictation (estimated on this computer)",
                         "medium1.5 GB · 99 languagesAbout 15 s after a 10-second dictation (estimated on this computer)",
                         "large1.5 GB · English only"}));
  shot("settings_models_waits.png");
}

// The two switches of the background card call the host and show what it stored; a refusal
// is told in the card and the switch shows the stored state again.
TEST_F(PageSectionsTest, BackgroundSwitchesStoreTheirSettings) {
  // The host's stored settings. Each accepted change answers with all of them, so the page can
  // show what is stored and not what was clicked.
  auto stored = std::make_shared<Json>(Json{{"keep_running", false}, {"start_at_login", false}});
  host_->set("get_background_options", [stored](const Json&) { return *stored; });
  host_->set("set_background_option", [stored](const Json& args) {
    // Thrown before anything is stored, so a switch that shows the stored state has to go back to
    // off.
    if (args[0] == "start_at_login") throw std::runtime_error("the autostart entry could not be written: Permission denied");
    (*stored)[args[0].get<std::string>()] = args[1];
    return *stored;
  });
  window_->evaluate_script("loadBackgroundOptions()");
  EXPECT_TRUE(until("[$('keep-running-switch').checked, $('start-at-login-switch').checked]", Json::array({false, false})));
  click("#keep-running-switch");
  EXPECT_TRUE(until("$('keep-running-switch').checked", true));
  EXPECT_TRUE(eventually([&] { return host_->calls_of("set_background_option") == Json::array({Json::array({"keep_running", true})}); }));
  // Looks at the host's side as well: the accepted change is stored, and the other setting is
  // untouched.
  EXPECT_EQ(*stored, (Json{{"keep_running", true}, {"start_at_login", false}}));

  click("#start-at-login-switch");
  EXPECT_TRUE(until("text('background-result')", "Not saved: the autostart entry could not be written: Permission denied"));
  EXPECT_TRUE(until("$('start-at-login-switch').checked", false));
}

// Quick changes are stored in the order they were made, though the host answers calls side by
// side and the first of each pair is slow: two languages ticked at once are both kept, a switch
// flipped on and off again stays off, and the page shows what was stored.
TEST_F(PageSectionsTest, QuickChangesAreStoredInTheOrderTheyWereMade) {
  // Local to this test, where it hides the download tests' Store of the same name.
  struct Store {
    std::mutex mu;
    Json options{{"hotkey_mode", "toggle"}, {"switch_languages", Json::array()}, {"sound_cues", false},
                 {"cue_volume", 0.5}};
  };
  auto store = std::make_shared<Store>();
  host_->set("get_dictation_options", [store](const Json&) {
    std::lock_guard lock(store->mu);
    return store->options;
  });
  host_->set("set_dictation_option", [store](const Json& args) {
    // The first change of each pair is the slow one.
    if (args[1] == Json::array({"de"}) || args[1] == true) std::this_thread::sleep_for(500ms);
    // Taken only after the sleep above, so a slow change does not hold up a quick one. If the page
    // sent both at once, the quick one would be stored first and then overwritten by the slow one:
    // ["de"] would replace ["en", "de"].
    std::lock_guard lock(store->mu);
    store->options[args[0].get<std::string>()] = args[1];
    return store->options;
  });
  const auto stored = [store](const std::string& name) {
    std::lock_guard lock(store->mu);
    return store->options[name];
  };
  window_->evaluate_script("loadDictationOptions()");
  ASSERT_TRUE(until("document.querySelectorAll('#switch-languages input').length", 2));

  // Both changes have reached the host, and the slow answer has had the time to come back.
  const auto settled = [&](size_t calls) {
    // `calls` is the total since the start of the test, 2 after the first pair and 4 after the
    // second. A call is logged when it arrives, so the pause after this line, longer than the slow
    // answer's 500 ms, is needed for it to be stored.
    EXPECT_TRUE(eventually([&] { return host_->calls_of("set_dictation_option").size() == calls; }));
    std::this_thread::sleep_for(800ms);
  };
  eval(*window_, "document.querySelector('#switch-languages input[value=\"de\"]').click();"
                 "document.querySelector('#switch-languages input[value=\"en\"]').click(); null");
  settled(2);
  // German was ticked first, yet the list follows the order of the languages on the page and not
  // the order of the clicks.
  EXPECT_EQ(stored("switch_languages"), Json::array({"en", "de"}));
  EXPECT_EQ(q("[...document.querySelectorAll('#switch-languages input:checked')].map((b) => b.value)"),
            Json::array({"en", "de"}));

  // On and then off within one script. The first change, true, is the slow one, so a late store of
  // it would leave the setting on.
  eval(*window_, "$('sound-cues-switch').click(); $('sound-cues-switch').click(); null");
  settled(4);
  EXPECT_EQ(stored("sound_cues"), false);
  EXPECT_EQ(q("$('sound-cues-switch').checked"), false);
}

// A language the speech model cannot take is told where it is ticked, in the host's words,
// and the words go once the ticks suit the model.
TEST_F(PageSectionsTest, TheProblemOfTheTickedLanguagesShowsBesideThem) {
  const std::string problem =
      "The speech model large recognises English only: the language hotkey cannot switch to German. "
      "Download medium (99 languages) on the Models tab and choose it under Speech model.";
  host_->set("get_dictation_options", [](const Json&) {
    return Json{{"hotkey_mode", "hold"}, {"switch_languages", Json::array()}, {"switch_languages_problem", ""}};
  });
  // Judges the whole list of ticked languages on each change. It reports the problem while German
  // is in it and an empty text otherwise, which is what clears the warning.
  host_->set("set_dictation_option", [problem](const Json& args) {
    const bool german = args[1].is_array() && std::find(args[1].begin(), args[1].end(), Json("de")) != args[1].end();
    return Json{{"hotkey_mode", "hold"}, {"switch_languages", args[1]},
                {"switch_languages_problem", german ? problem : ""}};
  });
  window_->evaluate_script("loadDictationOptions()");
  // The options read (the mode shows it) before a tick, whose answer they would overwrite.
  ASSERT_TRUE(until("$('hotkey-mode').value", "hold"));
  ASSERT_TRUE(until("document.querySelectorAll('#switch-languages input').length", 2));
  EXPECT_EQ(q("$('switch-languages-problem').hidden"), true);
  click("#switch-languages input[value=\"de\"]");
  EXPECT_TRUE(until("[text('switch-languages-problem'), $('switch-languages-problem').hidden]",
                    Json::array({problem, false})));
  // The second click takes the tick away, so the host gets a list without German and answers with
  // no problem.
  click("#switch-languages input[value=\"de\"]");
  EXPECT_TRUE(until("$('switch-languages-problem').hidden", true));
}

// Before this run dictates, "Last transcription" shows the newest entry of the history; a
// dictation that comes first keeps its place.
TEST_F(PageSectionsTest, LastTranscriptionShowsTheNewestHistoryEntry) {
  // Set after the page has loaded, so the function is called by hand below to read it. Only the
  // first entry may be shown.
  host_->set("get_history", [](const Json&) {
    return Json::array({Json{{"timestamp", "2026-03-02T09:15:04"}, {"raw", "see you at noon"},
                             {"processed", "See you at noon."}, {"instruction_name", "Grammar Fix"}},
                        Json{{"timestamp", "2026-03-01T18:00:00"}, {"raw", "older"}, {"processed", nullptr},
                             {"instruction_name", nullptr}}});
  });
  window_->evaluate_script("showNewestTranscription()");
  EXPECT_TRUE(until("[text('raw-text'), text('final-text'), text('instruction-name'), $('instruction-name').hidden]",
                    Json::array({"see you at noon", "See you at noon.", "Grammar Fix", false})));

  // Now a dictation of this run comes first and the history is asked for afterwards. The history's
  // answer must not replace the dictation's text.
  window_->evaluate_script("setTranscription('just now', 'Just now.', null)");
  window_->evaluate_script("showNewestTranscription()");
  EXPECT_TRUE(until("document.readyState", "complete"));
  // Gives the history's answer time to arrive and do its harm, since a text that stays the same
  // cannot be waited for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(q("[text('raw-text'), text('final-text')]"), Json::array({"just now", "Just now."}));
}

// The Dictate tab is cut into sections with headings, each one a click away in the index at
// its top; every control of the tab sits in one of them.
TEST_F(PageSectionsTest, TheDictateTabsIndexLeadsToEachSection) {
  // The sections are taken from the index itself, so a new one is covered without a change here.
  const Json sections = q("[...document.querySelectorAll('#dictate-index .chip')].map((c) => c.dataset.section)");
  // Without this, an empty index would pass, as the loop below would have nothing to check.
  ASSERT_GE(sections.size(), 6u) << sections;
  for (const auto& id : sections) {
    SCOPED_TRACE(id.get<std::string>());
    // id.dump() keeps the quotes, so the result is a call such as $("name") with a valid string in
    // it.
    const std::string section = "$(" + id.dump() + ")";
    EXPECT_EQ(q(section + " && " + section + ".querySelector('h2') !== null"), true);
    // Here the quotes are added in the page by JSON.stringify, because the id has to stand quoted
    // inside the attribute selector.
    eval(*window_, "document.querySelector('#dictate-index .chip[data-section=' + JSON.stringify(" + id.dump() +
                       ") + ']').click(); null");
    // Brought to the top of the scrolled content (or as far as the content scrolls).
    EXPECT_TRUE(until("(() => { const c = document.querySelector('.content'); const top = " + section +
                          ".getBoundingClientRect().top - c.getBoundingClientRect().top;"
                          " return Math.abs(top) < 20 || c.scrollTop + c.clientHeight >= c.scrollHeight - 2; })()",
                      true));
  }
  // Counts the controls that have neither a card nor the hero block around them. A control added
  // outside the sections makes the number rise above 0.
  EXPECT_EQ(q("[...document.querySelectorAll('#pane-dictate input, #pane-dictate select, #pane-dictate textarea')]"
              ".filter((e) => !e.closest('.card, .hero')).length"),
            0);
}

// Sends feedback twice: once with stars and a comment, and once with neither, when the host also
// reports a failure.
TEST_F(PageSectionsTest, FeedbackWithAndWithoutStars) {
  auto answer = std::make_shared<Json>(Json{{"ok", true}});
  host_->set("send_feedback", [answer](const Json&) { return *answer; });
  tab("about");
  click(".star[data-value=\"4\"]");
  // A click on the fourth star lights that one and the three before it.
  EXPECT_EQ(q("document.querySelectorAll('.star.on').length"), 4);
  eval(*window_, "document.getElementById('feedback-comment').value = 'Très bien 👍'; null");
  shot("settings_about.png");
  click("#send-feedback");
  ASSERT_TRUE(until("text('feedback-result')", "Thank you! Your feedback was sent."));
  EXPECT_EQ(host_->calls_of("send_feedback").back(), Json::array({4, "Très bien 👍"}));
  // A successful send empties the form. The second send relies on that: it goes out with null for
  // the stars and an empty comment.
  EXPECT_EQ(q("[document.querySelectorAll('.star.on').length, $('feedback-comment').value]"), Json::array({0, ""}));

  *answer = Json{{"ok", false}, {"error", "HTTP 500"}};
  click("#send-feedback");
  ASSERT_TRUE(until("text('feedback-result')", "Sending failed: HTTP 500"));
  EXPECT_EQ(host_->calls_of("send_feedback").back(), Json::array({nullptr, ""}));
  EXPECT_EQ(q("$('feedback-result').classList.contains('bad')"), true);
}

// The device list and the stored choice come from the host at load, so the page is reloaded once
// both are set.
TEST_F(PageSectionsTest, MicrophoneChoiceAndItsFailure) {
  host_->set("get_config", [](const Json&) {
    return Json{{"model", nullptr}, {"installed_models", Json::array()}, {"language", "en"}, {"platform", "linux"},
                {"device_id", 3}};
  });
  host_->set("get_devices", [](const Json&) {
    return Json::array({Json{{"id", -1}, {"name", "Default (System)"}}, Json{{"id", 3}, {"name", "USB Mic (ALSA)"}},
                        Json{{"id", 5}, {"name", "Headset (ALSA)"}}});
  });
  host_->set("set_device", [](const Json& a) -> Json {
    if (a[0] == 5) throw std::runtime_error("Invalid device");
    return Json();
  });
  eval(*window_, "location.reload(); null");
  ASSERT_TRUE(until("$('device-select').options.length", 3));
  // A select's value is a string, so the host's numeric id 3 is compared as "3".
  EXPECT_EQ(q("$('device-select').value"), "3");
  shot("settings_dictate.png");
  const auto choose = [&](const std::string& v) {
    // The change event has to be dispatched by hand here too, since setting the value from a
    // script fires none.
    eval(*window_, "(() => { const s = document.getElementById('device-select'); s.value = '" + v +
                   "'; s.dispatchEvent(new Event('change')); })(); null");
  };
  choose("-1");
  ASSERT_TRUE(until("text('device-result')", "Using Default (System)"));
  choose("5");
  ASSERT_TRUE(until("$('device-result').classList.contains('bad')", true));
  EXPECT_EQ(q("text('device-result')"), "Invalid device");
  // The ids go back to the host as numbers, although the select holds them as strings. The refused
  // choice is in the log as well.
  EXPECT_EQ(host_->calls_of("set_device"), Json::array({Json::array({-1}), Json::array({5})}));
}

// The Device choice: Automatic, each GPU and the CPU as the host lists them, the device in use
// beside it; a change calls the host, then shows where recognition runs now, or why not.
TEST_F(PageSectionsTest, DeviceChoiceListsTheGpusAndShowsTheOneInUse) {
  // What recognition runs on now, kept apart from what was chosen: "auto" is a choice, while the
  // device in use is a real one.
  auto in_use = std::make_shared<Json>(Json{{"id", "Vulkan0"}, {"name", "Radeon 780M"}});
  auto choice = std::make_shared<std::string>("auto");
  host_->set("get_config", [in_use, choice](const Json&) {
    return Json{{"model", "tiny"}, {"installed_models", {"tiny"}}, {"language", "en"}, {"platform", "linux"},
                {"device_id", -1}, {"has_cuda", false}, {"compute_device", *choice},
                {"compute_devices", Json::array({Json{{"id", "auto"}, {"name", "Automatic (Radeon 780M)"}},
                                                 Json{{"id", "Vulkan0"}, {"name", "Radeon 780M (vulkan)"}},
                                                 Json{{"id", "cpu"}, {"name", "CPU"}}})},
                {"device_in_use", *in_use}};
  });
  host_->set("set_compute_device", [in_use, choice](const Json& a) -> Json {
    // Leaves before the choice and the device in use are changed, so the next get_config still
    // gives the earlier ones.
    if (a[0] == "Vulkan0") return Json{{"error", "Could not load tiny \xE2\x80\x94 out of device memory"}};
    *choice = a[0].get<std::string>();
    *in_use = Json{{"id", "cpu"}, {"name", "CPU"}};
    return Json{{"status", "Ready \xE2\x80\x94 tiny on cpu (int8)"}};
  });
  eval(*window_, "location.reload(); null");
  ASSERT_TRUE(until("[...$('compute-select').options].map((o) => o.text)",
                    Json::array({"Automatic (Radeon 780M)", "Radeon 780M (vulkan)", "CPU"})));
  // The choice is shown as "auto" while the line beside it names the device that "auto" has led
  // to.
  EXPECT_EQ(q("$('compute-select').value"), "auto");
  EXPECT_EQ(q("text('compute-result')"), "Recognition runs on Radeon 780M");
  const auto choose = [&](const std::string& v) {
    eval(*window_, "(() => { const s = document.getElementById('compute-select'); s.value = '" + v +
                   "'; s.dispatchEvent(new Event('change')); })(); null");
  };
  choose("cpu");
  // The host's answer to the change holds only a status text, and the device in use is part of
  // get_config.
  ASSERT_TRUE(until("text('compute-result')", "Recognition runs on CPU"));
  EXPECT_EQ(q("$('compute-select').value"), "cpu");
  EXPECT_EQ(q("$('compute-select').disabled"), false);
  choose("Vulkan0");
  ASSERT_TRUE(until("$('compute-result').classList.contains('bad')", true));
  EXPECT_EQ(q("text('compute-result')"), "Could not load tiny \xE2\x80\x94 out of device memory");
  // The list shows the choice that holds.
  EXPECT_EQ(q("$('compute-select').value"), "cpu");
  // Each choice made one call, the refused one included.
  EXPECT_EQ(host_->calls_of("set_compute_device"), Json::array({Json::array({"cpu"}), Json::array({"Vulkan0"})}));
}

}  // namespace
}  // namespace vesk::test
