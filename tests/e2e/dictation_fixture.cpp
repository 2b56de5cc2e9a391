/*
 * Sets up the end-to-end surroundings of a dictation and starts the real program in them. A
 * desktop supplies an environment map, which is handed to each process started on it, so that
 * program, microphone and target window meet on the same display and runtime folder. The program
 * reports through files: its page scripts are re-read, decoded and parsed into a growing list of
 * calls, and waits for a status search that list by index. Most waiting here goes through one
 * polling helper instead of fixed pauses. The target window needs an X desktop, because xdotool
 * finds and focuses it.
 */
#include "tests/e2e/dictation_fixture.h"

#include "tests/dictation/speech_eval.h"

#include <signal.h>

#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/dictation/fake_whisper.h"
#include "tests/support/gguf_builder.h"

namespace vesk::test {

using namespace std::chrono_literals;

namespace {

// Reads one single-quoted script string starting at s[i] == '\''; advances i past it.
std::optional<std::string> read_js_string(const std::string& s, size_t& i) {
  std::string out;
  // Steps over the opening quote, so the first quote met in the loop without a backslash before it
  // is the closing one.
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '\'') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the string counts as malformed.
    if (i >= s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        if (i + 4 > s.size()) return std::nullopt;
        const unsigned cp = std::stoul(s.substr(i, 4), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      // An escaped quote or backslash stands for itself, and so does any other character without a
      // case above.
      default: out += e;
    }
  }
  // The text ended before a closing quote; the caller then refuses the whole line as a page call.
  return std::nullopt;
}

// The aid escapes the line breaks of each script: undo that.
std::string unescape_line(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    // Only \n and \r are undone here. Other escapes, such as \', pass through with their
    // backslash, because parse_page_call needs them to tell a quote inside a string from its end.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == 'r')) {
      out += line[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

std::optional<PageCall> parse_page_call(const std::string& line) {
  const size_t open = line.find('(');
  if (open == std::string::npos || line.empty() || line.back() != ')') return std::nullopt;
  PageCall call;
  call.name = line.substr(0, open);
  // A name may hold only letters, digits and underscores, which turns away scripts that merely end
  // in a parenthesis, such as "window.foo(1)" with its dot.
  for (char c : call.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  size_t i = open + 1;
  // Index of the closing parenthesis, where the argument loop stops. For "f()" both i and end are
  // 2, so the loop never runs and the call has no arguments.
  const size_t end = line.size() - 1;
  while (i < end) {
    while (i < end && line[i] == ' ') ++i;
    const size_t start = i;
    if (line[i] == '\'') {
      // Moves i past the closing quote, so commas and parentheses inside the string don't split
      // it.
      auto s = read_js_string(line, i);
      if (!s) return std::nullopt;
      call.args.push_back(std::move(s));
    } else {
      while (i < end && line[i] != ',') ++i;
      const std::string word = line.substr(start, i - start);
      // A bare null becomes an empty optional, while the quoted 'null' took the branch above and
      // stays a text. Other bare words, such as true, are kept as their text.
      if (word == "null") {
        call.args.push_back(std::nullopt);
      } else {
        call.args.push_back(word);
      }
    }
    // The source text keeps its quotes, which is what distinguishes 'true' from true once both
    // have the same value in args.
    call.raw_args.push_back(line.substr(start, i - start));
    while (i < end && line[i] == ' ') ++i;
    if (i < end) {
      // After an argument only a comma may follow; an expression such as 'a' + b is no plain call
      // and is refused.
      if (line[i] != ',') return std::nullopt;
      ++i;
    }
  }
  return call;
}

bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so fn runs at least once even with a zero timeout, and a
  // condition met during the final sleep still counts.
  return fn();
}

std::string read_or_empty(const fs::path& p) {
  // A file that doesn't exist yet reads as empty text, which lets callers poll for output a
  // process has still to write.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- desktop --------------------------------------------------------------------------------

VirtualDesktop::VirtualDesktop(const std::string& screen) {
  display_ = std::make_unique<XvfbDisplay>(screen);
  mic_ = std::make_unique<VirtualMicrophone>(scratch_ / "runtime");
  env_ = {{"DISPLAY", display_->name()}, {"NO_AT_BRIDGE", "1"}};
}

VirtualDesktop::VirtualDesktop(Wayland) {
  mic_ = std::make_unique<VirtualMicrophone>(scratch_ / "runtime");
  // The compositor shares the runtime folder with the microphone above, so a program given this
  // one environment reaches both.
  compositor_ = std::make_unique<HeadlessCompositor>(CompositorKind::Sway, scratch_ / "runtime");
  env_ = compositor_->env();
  // GTK finds the compositor by itself, as in a user's session; an empty value unsets.
  env_.erase("GDK_BACKEND");
  env_["DISPLAY"] = "";
  env_["NO_AT_BRIDGE"] = "1";
}

// The constructor is private, so std::make_unique could not call it; the Wayland tag picks it over
// the one that takes a screen size.
std::unique_ptr<VirtualDesktop> VirtualDesktop::sway() { return std::unique_ptr<VirtualDesktop>(new VirtualDesktop(Wayland{})); }

fs::path VirtualDesktop::silence(int seconds) {
  return sox_sound("silence" + std::to_string(seconds), {"trim", "0", std::to_string(seconds)});
}

fs::path VirtualDesktop::sox_sound(const std::string& name, const std::vector<std::string>& effects) {
  const fs::path file = scratch_ / (name + ".wav");
  // The name alone decides whether the file is reused, so each name must stand for one set of
  // effects. silence(3) keeps to this by putting the length in the name: silence3.wav, made with
  // "trim 0 3".
  if (!fs::exists(file)) {
    std::vector<std::string> cmd = {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", file.string()};
    cmd.insert(cmd.end(), effects.begin(), effects.end());
    if (run_command(cmd) != 0) throw std::runtime_error("sox could not make " + name);
  }
  return file;
}

// ---- the program ------------------------------------------------------------------------------

RunningApp::RunningApp(const VirtualDesktop& desktop, const AppSetup& setup) : dir_(dir_holder_.path()) {
  // The program gets a copy of its own, so its settings, models and log lie in this temporary
  // folder and no two runs share them.
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir_ / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", dir_ / "ui", fs::copy_options::recursive);
  nlohmann::json config = nlohmann::json::object();
  if (setup.speech_model) {
    fs::create_directories(dir_ / "models");
    if (setup.trained_speech_model) {
      fs::create_directories(dir_ / "models" / "tiny");
      for (const auto& e : fs::directory_iterator(trained_tiny_en())) {
        fs::create_symlink(e.path(), dir_ / "models" / "tiny" / e.path().filename());
      }
      // The marker is a real file in this run's folder, beside links that point to the shared
      // model files.
      std::ofstream(dir_ / "models" / "tiny" / ".complete").close();
    } else {
      install_ct2_whisper(dir_ / "models", "tiny", setup.speech_seed);
    }
    fs::copy_file(test_data("silero-v6.2.0-ggml.bin"), dir_ / "models" / "ggml-silero-v6.2.0.bin");
    config["model"] = "tiny";
  }
  if (setup.llm_token || setup.llm_answer) {
    fs::create_directories(dir_ / "llm_models");
    GgufModelSpec spec;
    if (setup.llm_token) spec.favoured_token = *setup.llm_token;
    spec.answer_text = setup.llm_answer;
    write_gguf_model(dir_ / "llm_models" / "qwen2.5-1.5b.gguf", spec);
    std::ofstream(dir_ / "llm_models" / "qwen2.5-1.5b.complete").close();
    config["llm_model"] = "qwen2.5-1.5b";
  }
  if (setup.process_enabled) config["process_enabled"] = true;
  if (setup.instruction_text) {
    config["llm_instructions_list"] = nlohmann::json::array(
        {{{"id", "custom"}, {"name", "Custom"}, {"text", *setup.instruction_text}}});
    config["llm_active_id"] = "custom";
  }
  const nlohmann::json more = nlohmann::json::parse(setup.more_settings);
  // Applied last, so a key given here replaces the value set above. Text that is not valid JSON
  // makes the parse throw before the program starts.
  for (const auto& [key, value] : more.items()) config[key] = value;
  std::ofstream(dir_ / "config.json") << config.dump(2);
  // Runs once config.json is written, so the hook can still change or replace it.
  if (setup.prepare) setup.prepare(dir_);

  state_ = scratch_ / "page.html";
  auto env = desktop.env();
  // The program fetches what it lacks (the voice-activity model beside a speech model put in
  // place by hand): never from outside this machine. A closed port of the loopback address
  // unless the test serves a hub of its own.
  env["HF_ENDPOINT"] = "http://127.0.0.1:9";
  // Comes after HF_ENDPOINT so that a test can point it at its own hub, and before the page-state
  // path, which a test therefore can't redirect away from the file read here.
  for (const auto& [k, v] : setup.env) env[k] = v;
  env["VESK_TEST_PAGE_STATE"] = state_.string();
  std::vector<std::string> argv{(dir_ / "vesk").string()};
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());
  process_ = std::make_unique<ChildProcess>(argv, env);
}

RunningApp::RunningApp(const VirtualDesktop& desktop, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const fs::path& data_dir)
    : dir_(data_dir) {
  state_ = scratch_ / "page.html";
  auto all = desktop.env();
  // Entries of env win over the desktop's, and the page-state path set next wins over both.
  for (const auto& [k, v] : env) all[k] = v;
  all["VESK_TEST_PAGE_STATE"] = state_.string();
  process_ = std::make_unique<ChildProcess>(argv, all);
}

RunningApp::RunningApp(const std::map<std::string, std::string>& env, const std::vector<std::string>& argv,
                       const fs::path& data_dir)
    : dir_(data_dir) {
  state_ = scratch_ / "page.html";
  auto all = env;
  all["VESK_TEST_PAGE_STATE"] = state_.string();
  process_ = std::make_unique<ChildProcess>(argv, all, (scratch_ / "output").string());
}

std::vector<PageCall> RunningApp::calls() {
  std::istringstream in(read_or_empty(state_.string() + ".scripts"));
  std::string line;
  size_t n = 0;
  const auto now = std::chrono::steady_clock::now();
  while (std::getline(in, line)) {
    // The whole file is read on each call, but lines taken earlier are skipped, so a call keeps
    // the time at which it was first seen.
    if (n++ < lines_read_) continue;
    ++lines_read_;
    if (auto call = parse_page_call(unescape_line(line))) {
      call->seen = now;
      seen_.push_back(std::move(*call));
    } else {
      // A script that is no plain call is still stored, under a name no parsed call can have. Each
      // line thus gives one entry, and indexes into the list stay valid as it grows.
      seen_.push_back(PageCall{"<script>", {unescape_line(line)}, {}, now});
    }
  }
  return seen_;
}

std::optional<size_t> RunningApp::wait_status(const std::string& text, size_t from,
                                              std::chrono::milliseconds timeout) {
  std::optional<size_t> found;
  eventually(
      [&] {
        const auto all = calls();
        // Both from and the result are positions in the full list from calls(). Taking
        // calls().size() before an action and passing it as from leaves out an equal status shown
        // earlier.
        for (size_t i = from; i < all.size(); ++i) {
          if (all[i].name == "setStatus" && !all[i].args.empty() && all[i].args[0] == text) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void RunningApp::kill_hard() {
  ::kill(process_->pid(), SIGKILL);
  process_->wait_for(std::chrono::seconds(10));
}

std::string RunningApp::log() const { return read_or_empty(dir_ / "vesk.log"); }

std::string RunningApp::diagnostics() {
  std::string out = "page calls:\n";
  // Going through calls() also takes in lines not read before; they stay in seen_, so a later wait
  // still finds them.
  for (const auto& c : calls()) {
    out += "  " + c.name + "(";
    for (const auto& a : c.args) out += (a ? "'" + *a + "'" : "null") + ", ";
    out += ")\n";
  }
  return out + "log:\n" + log();
}

// ---- the target window --------------------------------------------------------------------------

TargetWindow::TargetWindow(const VirtualDesktop& desktop)
    : text_file_(scratch_ / "text"), focus_file_(scratch_ / "focus") {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{(fs::path(VESK_BINARY_DIR) / "tests" / "e2e" / "e2e_target_window").string(),
                               text_file_.string(), focus_file_.string()},
      desktop.env());
  CommandOutput search;
  if (!eventually(
          [&] {
            // The anchors demand the exact title, so a window whose title merely contains the word
            // doesn't match.
            search = capture_command({"xdotool", "search", "--onlyvisible", "--name", "^Target$"}, desktop.env());
            return search.status == 0 && !search.out.empty();
          },
          20s)) {
    throw std::runtime_error("the target window did not appear");
  }
  const std::string window = search.out.substr(0, search.out.find('\n'));
  // No window manager: the pointer over the window and the input focus set on it.
  run_command({"xdotool", "mousemove", "--window", window, "100", "100"}, desktop.env());
  // Setting the focus may bring an in-out-in sequence; wait until it has settled on "in".
  std::string last;
  auto settled_since = std::chrono::steady_clock::now();
  const bool settled = run_command({"xdotool", "windowfocus", "--sync", window}, desktop.env()) == 0 &&
                       eventually(
                           [&] {
                             const std::string now = focus_log();
                             if (now != last) {
                               last = now;
                               settled_since = std::chrono::steady_clock::now();
                             }
                             // The log must end in "in" and have stayed the same for over 500 ms;
                             // every change restarts that clock.
                             return now.ends_with("in\n") &&
                                    std::chrono::steady_clock::now() - settled_since > 500ms;
                           },
                           10s);
  if (!settled) throw std::runtime_error("the target window did not get the keyboard focus: " + focus_log());
  // Focus changes are counted from here. If the log settled as "in", "out", "in", one to a line,
  // the baseline is 3 + 4 + 3 = 10 characters, and focus_changes() returns only what comes after
  // them.
  focus_baseline_ = last.size();
  window_ = window;
  env_ = desktop.env();
}

bool TargetWindow::has_input_focus() const {
  const CommandOutput out = capture_command({"xdotool", "getwindowfocus"}, env_);
  // Compares window ids as text, without the line break xdotool prints; a failed query counts as
  // not focused.
  return out.status == 0 && out.out.substr(0, out.out.find('\n')) == window_;
}

}  // namespace vesk::test
