// The settings page in a real web view, driven by the real host object: pushed scripts,
// the page bridge and the page-address rule.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/exposed.h"
#include "core/platform_name.h"
#include "dictation/preferences.h"
#include "tests/platform/page_harness.h"
#include "tests/support/fakes.h"
#include "tests/support/xvfb.h"

namespace vesk::test {
namespace {

class HostPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_app_dir(dir_.path());
    api_ = std::make_shared<Api>();
  }

  platform::WindowOptions options() {
    auto o = settings_page_options(
        [api = api_](const std::string& name, const Json& args) { return call_exposed(*api, name, args); });
    o.open_outside = [opened = opened_](const std::string& uri) {
      std::lock_guard lock(opened->mu);
      opened->uris.push_back(uri);
    };
    return o;
  }

  std::shared_ptr<platform::WebWindow> open_settings() {
    auto w = open_window(options());
    api_->_set_settings_window(w);
    return w;
  }

  bool opened_outside(const std::string& uri) {
    std::lock_guard lock(opened_->mu);
    for (const auto& u : opened_->uris) {
      if (u == uri) return true;
    }
    return false;
  }

  struct Opened {
    std::mutex mu;
    std::vector<std::string> uris;
  };

  TempDir dir_;
  std::shared_ptr<Api> api_;
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
};

TEST_F(HostPageTest, StatusTextsReachThePageUnchanged) {
  auto window = open_settings();
  const std::vector<std::string> texts = {
      "it's ready",
      "C:\\models\\base",
      "two\nlines",
      "carriage\rreturn",
      "windows\r\nline end",
      "line\xE2\x80\xA8separator and paragraph\xE2\x80\xA9separator",
      "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\x99",
      "\\'",
      "\"quoted\" and </script>",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(Json(text).dump());
    api_->_update_settings_status(text, "yellow");
    EXPECT_EQ(probe(*window, "[text('status-text'), $('status').dataset.color]"),
              Json::array({text, "yellow"}));
  }
}

TEST_F(HostPageTest, TranscriptionAndRecordingStateReachThePage) {
  auto window = open_settings();
  api_->_update_settings_transcription("it's\nraw", "It's final.", std::nullopt);
  EXPECT_EQ(probe(*window, "[text('raw-text'), text('final-text'), $('instruction-name').hidden]"),
            Json::array({"it's\nraw", "It's final.", true}));
  api_->_update_settings_transcription("raw", "Dear team,", "Formal e-mail");
  EXPECT_EQ(probe(*window, "[text('final-text'), text('instruction-name'), $('instruction-name').hidden]"),
            Json::array({"Dear team,", "Formal e-mail", false}));
  api_->_update_settings_btn(true);
  EXPECT_EQ(probe(*window, "$('record-btn').getAttribute('aria-pressed')"), "true");
  api_->_update_settings_btn(false);
  EXPECT_EQ(probe(*window, "$('record-btn').getAttribute('aria-pressed')"), "false");
}

TEST_F(HostPageTest, ScriptsPushedBeforeTheLoadRunAfterItInOrder) {
  std::shared_ptr<platform::WebWindow> window;
  on_gtk([&] {
    // All in one main-loop turn: the page cannot have loaded yet.
    window = platform::WebWindow::create(options());
    api_->_set_settings_window(window);
    window->evaluate_script("window.__order = ['first:' + typeof setStatus]");
    api_->_update_settings_status("Loading base...", "yellow");
    window->evaluate_script("window.__order.push('third:' + document.getElementById('status-text').textContent)");
    window->show();
  });
  EXPECT_EQ(eval(*window, "window.__order"),
            Json::array({"first:function", "third:Loading base..."}));
  EXPECT_EQ(probe(*window, "[text('status-text'), $('status').dataset.color]"),
            Json::array({"Loading base...", "yellow"}));
}

// The "Your words" card edits the dictionary and the replacements in their files, and the
// next recognition uses them; a refused save keeps the user's rows and says why; the spoken
// commands switch is stored after the existing settings and turns the commands on.
TEST_F(HostPageTest, YourWordsCardEditsTheFilesTheNextDictationUses) {
  write_text(dir_ / "config.json", "{\n  \"language\": \"en\"\n}");
  write_text(dir_ / "dictionary.txt", "Kubernetes\nVESK\n");
  write_text(dir_ / "replacements.json", R"([{"heard": "VS code", "written": "VS Code"}])");
  // A program started with these files.
  api_.reset();
  api_ = std::make_shared<Api>();
  auto window = open_settings();
  const std::string rows =
      "[...document.querySelectorAll('#replacement-list .replacement-row')]"
      ".map((r) => [r.querySelector('.heard').value, r.querySelector('.written').value])";
  ASSERT_TRUE(eventually([&] { return probe(*window, "$('dictionary-text').value") == "Kubernetes\nVESK"; }));
  EXPECT_EQ(probe(*window, rows), Json::parse(R"([["VS code", "VS Code"]])"));
  EXPECT_EQ(probe(*window, "$('spoken-commands-switch').checked"), false);

  const auto fill_last_row = [&](const std::string& heard, const std::string& written) {
    eval(*window, "(() => { document.getElementById('add-replacement').click();"
                  " const r = [...document.querySelectorAll('#replacement-list .replacement-row')].pop();"
                  " r.querySelector('.heard').value = " + Json(heard).dump() + ";"
                  " r.querySelector('.written').value = " + Json(written).dump() + "; })(); null");
  };
  eval(*window, "document.getElementById('dictionary-text').value = 'Kubernetes\\nVESK\\n\\n  Dr. Okonkwo '; null");
  fill_last_row("my email", "ana.lima@example.org");
  fill_last_row("", "");  // an empty row is left out
  eval(*window, "document.getElementById('save-your-words').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window, "text('your-words-result')") == "Saved \u2014 the next dictation uses them"; }))
      << probe(*window, "text('your-words-result')");
  EXPECT_EQ(read_text(dir_ / "dictionary.txt"), "Kubernetes\nVESK\nDr. Okonkwo\n");
  EXPECT_EQ(Json::parse(read_text(dir_ / "replacements.json")),
            Json::parse(R"([{"heard": "VS code", "written": "VS Code"}, {"heard": "my email", "written": "ana.lima@example.org"}])"));
  EXPECT_EQ(probe(*window, "$('dictionary-text').value"), "Kubernetes\nVESK\nDr. Okonkwo");
  EXPECT_EQ(probe(*window, rows), Json::parse(R"([["VS code", "VS Code"], ["my email", "ana.lima@example.org"]])"));
  EXPECT_EQ(api_->_speech.options_for(std::nullopt, true, nullptr).initial_prompt, "Kubernetes, VESK, Dr. Okonkwo");
  EXPECT_EQ(api_->_speech.apply_your_words("Open vs code and write to my email."),
            "Open VS Code and write to ana.lima@example.org.");

  // A row without its text is refused: the reason is shown, the rows stay for the user to
  // finish, and the files are as they were.
  const std::string saved = read_text(dir_ / "replacements.json");
  fill_last_row("um", "");
  eval(*window, "document.getElementById('save-your-words').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window, "text('your-words-result')") == "Not saved: Write what replaces \"um\""; }))
      << probe(*window, "text('your-words-result')");
  EXPECT_EQ(probe(*window, "$('your-words-result').classList.contains('bad')"), true);
  EXPECT_EQ(probe(*window, rows).size(), 3u);
  EXPECT_EQ(read_text(dir_ / "replacements.json"), saved);

  // Removing rows and saving again.
  eval(*window, "[...document.querySelectorAll('.remove-replacement')].slice(1).forEach((b) => b.click()); null");
  eval(*window, "document.getElementById('save-your-words').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window, rows) == Json::parse(R"([["VS code", "VS Code"]])"); }));
  EXPECT_TRUE(eventually([&] { return Json::parse(read_text(dir_ / "replacements.json")).size() == 1; }));
  // The file is written before the words in use change: both, in time.
  EXPECT_TRUE(eventually([&] { return api_->_speech.apply_your_words("write to my email") == "write to my email"; }))
      << api_->_speech.apply_your_words("write to my email");

  // The page has the answer (and holds no edits of its own) once it says so.
  ASSERT_TRUE(eventually([&] { return probe(*window, "text('your-words-result')") == "Saved \u2014 the next dictation uses them"; }))
      << probe(*window, "text('your-words-result')");

  // A hand edit of the file shows when the window gets the focus back, unless the card holds
  // edits of its own, which are never replaced.
  write_text(dir_ / "dictionary.txt", "Kubernetes\nVESK\nPyTorch\n");
  eval(*window, "window.dispatchEvent(new Event('focus')); null");
  EXPECT_TRUE(eventually([&] { return probe(*window, "$('dictionary-text').value") == "Kubernetes\nVESK\nPyTorch"; }));
  eval(*window, "(() => { const t = document.getElementById('dictionary-text'); t.value = 'typed';"
                " t.dispatchEvent(new Event('input', { bubbles: true })); })(); null");
  write_text(dir_ / "dictionary.txt", "from the file\n");
  eval(*window, "window.dispatchEvent(new Event('focus')); null");
  EXPECT_EQ(settle(*window, "new Promise((r) => setTimeout(() => r(document.getElementById('dictionary-text').value), 500))")["value"],
            "typed");

  // Spoken commands: off until switched on, then stored after the existing keys.
  EXPECT_EQ(api_->_speech.apply_your_words("First line. New line. Second line."), "First line. New line. Second line.");
  eval(*window, "document.getElementById('spoken-commands-switch').click(); null");
  ASSERT_TRUE(eventually([&] { return read_text(dir_ / "config.json") == "{\n  \"language\": \"en\",\n  \"spoken_commands\": true\n}"; }))
      << read_text(dir_ / "config.json");
  EXPECT_EQ(api_->_speech.apply_your_words("First line. New line. Second line."), "First line.\nSecond line.");
  EXPECT_EQ(probe(*window, "$('spoken-commands-switch').checked"), true);

  eval(*window, "document.getElementById('your-words-section').scrollIntoView(); "
                "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); null");
  const fs::path shot = artifacts_dir() / "settings_your_words.png";
  EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "480x620+0+0", shot.string()}), 0);
}

// The Dictate tab: the languages to switch between are ticked in the real page and stored
// after the existing settings; the language hotkey steps through them and the page's list
// follows; quiet media is a switch stored the same way; a language hotkey that cannot be had
// says why.
TEST_F(HostPageTest, LanguagesToSwitchBetweenAreTickedOnTheDictateTab) {
  write_text(dir_ / "config.json", "{\n  \"language\": \"en\"\n}");
  api_.reset();
  api_ = std::make_shared<Api>();
  auto window = open_settings();
  const std::string ticked = "[...document.querySelectorAll('#switch-languages input:checked')].map((b) => b.value)";
  const auto tick = [&](const std::string& code) {
    eval(*window, "document.querySelector('#switch-languages input[value=\"" + code + "\"]').click(); null");
  };
  ASSERT_TRUE(eventually([&] { return probe(*window, "document.querySelectorAll('#switch-languages input').length") == 33; }))
      << probe(*window, "document.querySelectorAll('#switch-languages input').length");
  EXPECT_EQ(probe(*window, ticked), Json::array());
  EXPECT_EQ(probe(*window, "$('quiet-media-switch').checked"), false);
  EXPECT_EQ(probe(*window, "[text('language-hotkey-keys'), $('language-hotkey-off').hidden]"), Json::array({"None", true}));

  tick("de");
  tick("fr");
  ASSERT_TRUE(eventually([&] {
    return read_text(dir_ / "config.json") ==
           "{\n  \"language\": \"en\",\n  \"switch_languages\": [\n    \"fr\",\n    \"de\"\n  ]\n}";
  })) << read_text(dir_ / "config.json");
  EXPECT_EQ(probe(*window, ticked), Json::array({"fr", "de"}));

  // The language hotkey's step: English is not ticked, so the first ticked one; then the next.
  ASSERT_TRUE(api_->_dictation.change_language().code);
  EXPECT_TRUE(eventually([&] { return probe(*window, "$('language-select').value") == "fr"; }))
      << probe(*window, "$('language-select').value");
  ASSERT_TRUE(api_->_dictation.change_language().code);
  EXPECT_TRUE(eventually([&] { return probe(*window, "$('language-select').value") == "de"; }));
  EXPECT_EQ(api_->_speech.language(), "de");

  tick("fr");  // unticked
  ASSERT_TRUE(eventually([&] { return Json::parse(read_text(dir_ / "config.json"))["switch_languages"] == Json{"de"}; }))
      << read_text(dir_ / "config.json");

  eval(*window, "document.getElementById('quiet-media-switch').click(); null");
  ASSERT_TRUE(eventually([&] { return Json::parse(read_text(dir_ / "config.json"))["quiet_media"] == true; }))
      << read_text(dir_ / "config.json");

  // No global hotkey on this desktop (the host object was built without one).
  eval(*window, "applyLanguageHotkey('ctrl+alt+l'); null");
  ASSERT_TRUE(eventually([&] { return probe(*window, "$('language-hotkey-result').classList.contains('bad')") == true; }));
  EXPECT_EQ(probe(*window, "text('language-hotkey-result')"), "there is no global hotkey on this desktop");
  EXPECT_EQ(probe(*window, "text('language-hotkey-keys')"), "None");

  // A program started again shows what was stored.
  api_.reset();
  api_ = std::make_shared<Api>();
  auto again = open_settings();
  ASSERT_TRUE(eventually([&] { return probe(*again, ticked) == Json::array({"de"}); })) << probe(*again, ticked);
  EXPECT_EQ(probe(*again, "$('quiet-media-switch').checked"), true);
  EXPECT_EQ(probe(*again, "$('language-select').value"), "de");
  eval(*again, "document.getElementById('speech-section').scrollIntoView(); "
               "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); null");
  const fs::path shot = artifacts_dir() / "settings_switch_languages.png";
  EXPECT_EQ(run_command({"import", "-window", "root", "-crop", "480x620+0+0", shot.string()}), 0);
}

// A language hotkey set by hand to the dictation hotkey: only the dictation hotkey is grabbed,
// and the Dictate tab says why the language hotkey is off.
TEST_F(HostPageTest, ALanguageHotkeyThatIsTheDictationHotkeyIsShownOffWithTheReason) {
  write_text(dir_ / "config.json", R"({"hotkey": "space+ctrl", "language_hotkey": "ctrl+space"})");
  EventLog log;
  std::vector<std::shared_ptr<FakeHotkey>> held;
  ApiDeps deps;
  deps.start_hotkey = [&](const std::string& combo, HotkeyEvents events) -> std::shared_ptr<GlobalHotkey> {
    log.add("grab " + combo);
    held.push_back(std::make_shared<FakeHotkey>(log, std::move(events)));
    return held.back();
  };
  api_.reset();
  api_ = std::make_shared<Api>(deps);
  api_->_start_hotkey();
  EXPECT_EQ(log.events(), std::vector<std::string>{"grab space+ctrl"});
  auto window = open_settings();
  ASSERT_TRUE(eventually([&] { return probe(*window, "$('language-hotkey-result').classList.contains('bad')") == true; }));
  EXPECT_EQ(probe(*window, "text('language-hotkey-result')"),
            "The language hotkey is off: Control+Space is the dictation hotkey \xE2\x80\x94 choose another one");
  EXPECT_EQ(probe(*window, "$('language-hotkey-result').hidden"), false);
  api_.reset();
}

// Auto-stop and the words while speaking: off in an older settings file, the wait list
// follows the auto-stop switch, and each choice is stored after the existing keys.
TEST_F(HostPageTest, AutoStopAndTheWordsWhileSpeakingAreSetOnTheDictateTab) {
  write_text(dir_ / "config.json", "{\n  \"language\": \"en\"\n}");
  // A program started with that file.
  api_.reset();
  api_ = std::make_shared<Api>();
  auto window = open_settings();
  const std::string controls =
      "[$('auto-stop-switch').checked, $('auto-stop-seconds').value, $('auto-stop-seconds').disabled, "
      "$('live-text-switch').checked]";
  ASSERT_TRUE(eventually([&] { return probe(*window, controls) == Json::array({false, "3", true, false}); }))
      << probe(*window, controls);
  eval(*window, "document.getElementById('auto-stop-switch').click(); null");
  ASSERT_TRUE(eventually([&] { return probe(*window, controls) == Json::array({true, "3", false, false}); }))
      << probe(*window, controls);
  eval(*window, "(() => { const s = document.getElementById('auto-stop-seconds'); s.value = '5';"
                " s.dispatchEvent(new Event('change')); })(); null");
  // The page's calls may reach the program in any order: the next one waits for this one.
  ASSERT_TRUE(eventually([&] { return auto_stop_after(api_->_config) == 5; })) << read_text(dir_ / "config.json");
  eval(*window, "document.getElementById('live-text-switch').click(); null");
  ASSERT_TRUE(eventually([&] {
    return read_text(dir_ / "config.json") ==
           "{\n  \"language\": \"en\",\n  \"auto_stop\": true,\n  \"auto_stop_seconds\": 5,\n  \"live_text\": true\n}";
  })) << read_text(dir_ / "config.json");
  EXPECT_EQ(auto_stop_after(api_->_config), 5);
  EXPECT_EQ(probe(*window, controls), Json::array({true, "5", false, true}));
}

TEST_F(HostPageTest, MalformedCallsAreRejectedAndThePageKeepsWorking) {
  auto window = open_settings();
  const std::string port = "window.webkit.messageHandlers.vesk_api.postMessage";
  const std::vector<std::string> calls = {
      port + "(JSON.stringify({ name: 'no_such_operation', args: [] }))",
      port + "(JSON.stringify({ name: '_update_settings_status', args: ['x', 'red'] }))",
      port + "(JSON.stringify({ name: 'get_version' }))",
      port + "(JSON.stringify({ name: 'get_version', args: {} }))",
      port + "('not a call')",
      port + "(42)",
      // 100000 nested lists: refused before any value is built; the program lives on.
      port + "('{\"name\": \"get_version\", \"args\": ' + '['.repeat(100000) + '}')",
      "window.api.set_device('not a number')",
      "window.api.set_language()",
      "window.api.get_version(1)",
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call);
    const Json outcome = settle(*window, call);
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_FALSE(outcome.value("error", "").empty());
  }
  const Json good = settle(*window, "window.api.get_version()");
  EXPECT_EQ(good["ok"], true);
  EXPECT_EQ(good["value"], VERSION);
}

TEST_F(HostPageTest, TheViewNeverLeavesThePageFolder) {
  auto window = open_settings();
  const std::string page = eval(*window, "location.href").get<std::string>();
  struct Case {
    std::string what;
    std::string script;
    std::string uri;
    bool to_browser;
  };
  const std::vector<Case> cases = {
      {"a file elsewhere", "location.href = 'file:///etc/hostname'", "file:///etc/hostname", false},
      {"a file beside the page folder", "location.href = new URL('../CMakeCache.txt', location.href).href",
       page.substr(0, page.rfind("/ui/")) + "/CMakeCache.txt", false},
      {"a web address", "location.href = 'https://example.org/help'", "https://example.org/help", true},
      {"a link into a new window",
       "(() => { const a = document.createElement('a'); a.href = 'https://example.org/new';"
       " a.target = '_blank'; document.body.append(a); a.click(); a.remove(); })()",
       "https://example.org/new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    eval(*window, "window.__marker = 'still here'; null");
    eval(*window, c.script + "; null");
    const bool decided = eventually([&] {
      if (c.to_browser) return opened_outside(c.uri);
      return read_text(harness_log_file()).find("Blocked navigation to " + c.uri) != std::string::npos;
    });
    EXPECT_TRUE(decided);
    EXPECT_EQ(eval(*window, "[location.href, window.__marker]"), Json::array({page, "still here"}));
  }
  EXPECT_FALSE(opened_outside("file:///etc/hostname"));
}

// The notice about a damaged file kept aside: shown as sent (quotes, line breaks), later ones
// added below, gone when dismissed.
TEST_F(HostPageTest, NoticesStayUntilDismissed) {
  auto window = open_settings();
  EXPECT_EQ(probe(*window, "$('notice-banner').hidden"), true);
  const std::string first = "The file config.json was damaged.\nIt's kept as config.json.bad.";
  window->evaluate_script("showNotice(" + Json(first).dump() + ")");
  window->evaluate_script("showNotice('second')");
  EXPECT_TRUE(eventually([&] { return probe(*window, "text('notice-text')") == Json(first + "\nsecond"); }))
      << probe(*window, "text('notice-text')");
  EXPECT_EQ(probe(*window, "$('notice-banner').hidden"), false);
  eval(*window, "document.getElementById('notice-dismiss').click(); null");
  EXPECT_EQ(probe(*window, "[$('notice-banner').hidden, text('notice-text')]"), Json::array({true, ""}));
}

// Every frame of a page can reach WebKit's message port; only the settings page's own top
// frame may call the program. A frame inside it (a page of the program's own folder, or a
// blank frame the page made) that posts a call, with or without a made-up key, is refused and
// logged, and the operation never runs.
TEST(PageBridge, CallsFromFramesOtherThanTheTopFrameAreRefused) {
  TempDir pages;
  write_text(pages / "top.html",
             "<!doctype html><html><body><iframe id='inner' src='frame.html'></iframe><script>\n"
             "window.__frame = null;\n"
             "addEventListener('message', (e) => { window.__frame = e.data; });\n"
             "</script></body></html>\n");
  write_text(pages / "frame.html",
             "<!doctype html><html><body><script>\n"
             "const port = window.webkit && window.webkit.messageHandlers &&\n"
             "             window.webkit.messageHandlers.vesk_api;\n"
             "const seen = ['api:' + typeof window.api, 'port:' + typeof port];\n"
             "const calls = [JSON.stringify({ name: 'record', args: ['inner plain'] }),\n"
             "               JSON.stringify({ name: 'record', args: ['inner keyed'], key: '0'.repeat(32) })];\n"
             "Promise.allSettled(calls.map((c) => port.postMessage(c))).then((rs) => parent.postMessage(\n"
             "  JSON.stringify(seen.concat(rs.map((r) => r.status + ':' + (r.reason ? r.reason.message : r.value)))),\n"
             "  '*'));\n"
             "</script></body></html>\n");
  struct Calls {
    std::mutex mu;
    std::vector<std::string> args;
  };
  auto calls = std::make_shared<Calls>();
  platform::WindowOptions o;
  o.title = "VESK frames";
  o.page = pages / "top.html";
  o.page_dir = pages.path();
  o.exposed = {"record"};
  o.bridge = [calls](const std::string& name, const Json& args) -> Json {
    std::lock_guard lock(calls->mu);
    calls->args.push_back(name + ":" + args.dump());
    return "done";
  };
  auto refusals = [] {
    std::string log;
    try {
      log = read_text(harness_log_file());
    } catch (...) {
    }
    size_t n = 0;
    const std::string line = "Refused page call record from a frame other than the settings page's own";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const size_t refused_before = refusals();
  auto window = open_window(o);

  // The page of the program's own folder, loaded as an inner frame.
  Json inner;
  ASSERT_TRUE(eventually([&] {
    inner = eval(*window, "window.__frame");
    return !inner.is_null();
  }));
  EXPECT_EQ(Json::parse(inner.get<std::string>()),
            Json::array({"api:undefined", "port:object", "rejected:not allowed", "rejected:not allowed"}));

  // A blank frame that the page itself makes, driven from the top frame.
  const Json blank = settle(*window,
                            "(() => { const f = document.createElement('iframe'); document.body.append(f);"
                            " return f.contentWindow.webkit.messageHandlers.vesk_api.postMessage("
                            "JSON.stringify({ name: 'record', args: ['blank frame'] })); })()");
  EXPECT_EQ(blank["ok"], false);
  EXPECT_EQ(blank.value("error", ""), "not allowed");

  // The top frame's own bridge still works, and it is the only call that ran.
  const Json own = settle(*window, "window.api.record('top')");
  EXPECT_EQ(own["ok"], true) << own.dump();
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->args, std::vector<std::string>{"record:[\"top\"]"});
  }
  EXPECT_TRUE(eventually([&] { return refusals() == refused_before + 3; })) << refusals() - refused_before;
}

}  // namespace
}  // namespace vesk::test
