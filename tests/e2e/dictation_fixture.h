#pragma once

// A virtual desktop for dictation: a private X server, a PulseAudio virtual microphone, the
// real program started from its own folder, and a target window with a focused text field.
// Shared by the end-to-end tests and the dictation benchmark.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pulse.h"
#include "tests/support/test_support.h"
#include "tests/support/wayland.h"
#include "tests/support/xvfb.h"

namespace vesk::test {

// One call pushed into the settings page, as the program wrote it ("name(args)").
struct PageCall {
  std::string name;
  std::vector<std::optional<std::string>> args;  // string literals; nothing for null
  std::vector<std::string> raw_args;             // each argument's source text
  std::chrono::steady_clock::time_point seen;    // when the test first read it
};

// Parses "name(a, b, ...)" whose arguments are single-quoted script strings, null, true or
// false; nothing for other scripts.
std::optional<PageCall> parse_page_call(const std::string& line);

// Polls `fn` every 20 ms until it returns true or `timeout` has passed.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds timeout);

std::string read_or_empty(const std::filesystem::path& p);

// The desktop and the microphone, shared by every program started on it.
class VirtualDesktop {
 public:
  // `screen`: the X screen's WIDTHxHEIGHTxDEPTH.
  explicit VirtualDesktop(const std::string& screen = "1280x800x24");
  // A headless sway instead of the X server: programs see its WAYLAND_DISPLAY and its private
  // runtime folder (the microphone's too), and no DISPLAY.
  static std::unique_ptr<VirtualDesktop> sway();
  const std::map<std::string, std::string>& env() const { return env_; }
  // The compositor of a Wayland desktop; nothing on an X one.
  const HeadlessCompositor* compositor() const { return compositor_.get(); }
  const VirtualMicrophone& microphone() const { return *mic_; }
  // A silent sound file of `seconds` (made once).
  std::filesystem::path silence(int seconds);
  // A sound file `name` that sox makes at 16 kHz with `effects` (made once).
  std::filesystem::path sox_sound(const std::string& name, const std::vector<std::string>& effects);

 private:
  TempDir scratch_;
  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<VirtualMicrophone> mic_;
  std::unique_ptr<HeadlessCompositor> compositor_;
  std::map<std::string, std::string> env_;

  struct Wayland {};
  explicit VirtualDesktop(Wayland);
};

struct AppSetup {
  bool speech_model = true;        // a random-weight "tiny" model and the real VAD model
  bool trained_speech_model = false;  // the trained tiny.en as "tiny" instead (links to its files)
  uint32_t speech_seed = 1;
  std::optional<int> llm_token;    // a language model that always answers this token
  std::optional<std::string> llm_answer;  // a language model that answers this text and ends
  bool process_enabled = false;
  // When set, the only instruction, active, with this text (named "Custom").
  std::optional<std::string> instruction_text;
  // More settings, written after the ones above ({"hotkey_mode": "hold"}, ...), as JSON text.
  std::string more_settings = "{}";
  // More environment for the program (a session bus, a configuration folder).
  std::map<std::string, std::string> env;
  // Run on the program's data folder after the set-up above, before the program starts (folders
  // a user put in place by hand, say).
  std::function<void(const std::filesystem::path&)> prepare;
  // The program's arguments ({"--background"}).
  std::vector<std::string> args;
};

// The real program with the page-state aid on: the build's program in an application folder
// of its own, or an installed program whose data lives in `data_dir`.
class RunningApp {
 public:
  RunningApp(const VirtualDesktop& desktop, const AppSetup& setup);
  // Runs `argv` with the desktop's environment and `env`; the program keeps its data in
  // `data_dir`.
  RunningApp(const VirtualDesktop& desktop, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, const std::filesystem::path& data_dir);
  // Runs `argv` with exactly the environment `env` (a desktop of its own, tests/e2e/real_desktop.h).
  RunningApp(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
             const std::filesystem::path& data_dir);
  const std::filesystem::path& dir() const { return dir_; }
  // The page's document and its element boxes and control values, as last written.
  std::string page() const { return read_or_empty(state_); }
  std::string page_boxes() const { return read_or_empty(state_.string() + ".boxes"); }
  // The program's exit status, or nothing when it is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return process_->wait_for(timeout); }
  // Ends the program at once (SIGKILL), as a crash or a power cut would, and waits for it.
  void kill_hard();
  // Every page call pushed so far, in order.
  std::vector<PageCall> calls();
  // Waits for a setStatus call with this text after the first `from` calls; returns its
  // index, or nothing.
  std::optional<size_t> wait_status(const std::string& text, size_t from, std::chrono::milliseconds timeout);
  std::string log() const;
  // The settings page's document as the page-state aid last wrote it.
  std::string page_html() const { return read_or_empty(state_); }
  std::string diagnostics();

 private:
  TempDir dir_holder_;
  TempDir scratch_;
  std::filesystem::path dir_;
  std::filesystem::path state_;
  std::vector<PageCall> seen_;
  size_t lines_read_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The text field the user dictates into.
class TargetWindow {
 public:
  explicit TargetWindow(const VirtualDesktop& desktop);
  std::string text() const { return read_or_empty(text_file_); }
  std::string focus_log() const { return read_or_empty(focus_file_); }
  // Focus changes since the window got the focus at set-up: empty while it keeps it.
  std::string focus_changes() const { return focus_log().substr(focus_baseline_); }
  // Whether the X server's input focus is on this window now.
  bool has_input_focus() const;
  bool exists_text() const { return std::filesystem::exists(text_file_); }

 private:
  TempDir scratch_;
  std::filesystem::path text_file_, focus_file_;
  std::unique_ptr<ChildProcess> process_;
  size_t focus_baseline_ = 0;
  std::string window_;
  std::map<std::string, std::string> env_;
};

}  // namespace vesk::test
