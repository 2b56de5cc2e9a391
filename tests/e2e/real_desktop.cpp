/*
 * Starts a throwaway GNOME or KDE Wayland session around an installed copy of VESK, then lets
 * tests inspect and drive it. The constructor installs the program, builds one environment and
 * launches the session script in its own process group; the destructor kills that group.
 * Everything run afterwards has to use the same environment, since it carries the private bus
 * address and sockets. On GNOME, window lists, clicks and keys all go through JavaScript evaluated
 * inside the shell. On KDE, windows are read back from the session log through KWin scripts, while
 * input goes to the Xvfb display by xdotool.
 */
#include "tests/e2e/real_desktop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/dictation_fixture.h"

namespace vesk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps empty pieces, so an untitled window still yields its full number of fields: "~~5" gives
// {"", "5"}, and an empty input gives one empty piece. The separator must not be empty, or the
// search would never advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + sep.size();
  }
}

// The text of a GVariant string as gdbus prints it ('...' with backslash escapes).
std::string gvariant_string(const std::string& printed) {
  // Undoes one layer of escaping only: a backslash is dropped and the character after it kept as
  // it is. JSON inside the reply has its own backslashes doubled by the printing, so \\n becomes
  // \n here and turns into a line break only in json_value_text.
  std::string out;
  for (size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] == '\\' && i + 1 < printed.size()) {
      out += printed[++i];
    } else {
      out += printed[i];
    }
  }
  return out;
}

// A JSON text of a string or another value, as the shell's Eval gives it: the string itself.
std::string json_value_text(const std::string& json) {
  // Numbers, booleans and an empty reply carry no quotes and pass through unchanged, which is why
  // callers can compare with "false" directly.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return json;
  std::string out;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    // The bound leaves out the closing quote, so a backslash just before it is copied and never
    // consumes the quote.
    if (json[i] == '\\' && i + 2 < json.size()) {
      const char e = json[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

RealDesktop::RealDesktop(DesktopKind kind) : kind_(kind) {
  home_ = scratch_ / "home";
  runtime_ = scratch_ / "runtime";
  prefix_ = scratch_ / "prefix";
  session_dir_ = scratch_ / "session";
  fs::create_directories(home_ / ".config");
  fs::create_directories(home_ / ".local" / "share");
  fs::create_directories(session_dir_);

  // VESK as the package lays it out: bin/vesk, share/vesk/ui, the desktop entry and the icon.
  const CommandOutput install =
      capture_command({VESK_CMAKE_COMMAND, "--install", VESK_BINARY_DIR, "--prefix", prefix_.string()});
  if (install.status != 0) throw std::runtime_error("cmake --install failed: " + install.out);

  // The microphone first: it makes the runtime folder (0700) that the whole session shares.
  mic_ = std::make_unique<VirtualMicrophone>(runtime_);

  // The installed copy's bin folder comes first, so a vesk found by name is the one under test and
  // not one installed on the machine.
  const std::string path = (prefix_ / "bin").string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Both bus addresses point at sockets in the scratch folders, which keeps the session off the
  // machine's own buses. The empty entries are there to remove inherited values: start_group
  // unsets them, so the session cannot attach to the display the tests were started from.
  env_ = {
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"PULSE_RUNTIME_PATH", (runtime_ / "pulse").string()},
      {"XDG_CONFIG_HOME", (home_ / ".config").string()},
      {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home_ / ".cache").string()},
      {"XDG_DATA_DIRS", (prefix_ / "share").string() + ":/usr/local/share:/usr/share"},
      {"PATH", path},
      {"XDG_SESSION_TYPE", "wayland"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (session_dir_ / "system_bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", ""},
      {"DISPLAY", ""},
      {"XAUTHORITY", ""},
      {"LANG", "C.UTF-8"},
  };
  if (kind_ == DesktopKind::Gnome) {
    start_gnome();
  } else {
    start_kde();
  }
}

RealDesktop::~RealDesktop() {
  if (session_ > 0) {
    ::kill(-session_, SIGTERM);
    // Gives the group leader up to a second (50 waits of 20 ms) to end after SIGTERM. The SIGKILL
    // that follows goes to the whole group, because other members can outlive the leader; if the
    // leader was already collected here, the last waitpid returns at once with an error.
    for (int i = 0; i < 50 && ::waitpid(session_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    ::kill(-session_, SIGKILL);
    ::waitpid(session_, nullptr, 0);
  }
}

// Read afresh on each call, so polling it sees new output. Besides serving error messages, it is
// the channel through which windows() gets KWin's answers.
std::string RealDesktop::log() const { return read_or_empty(session_dir_ / "session.log"); }

namespace {

// Starts argv in a process group of its own with `env` (empty values unset), its output to
// `log`; returns the group's id.
pid_t start_group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const fs::path& log) {
  // The log path becomes the shell's $0 and the command its "$@", so neither needs quoting. The
  // forked child does not lead a group, so setsid makes the new session in place, and both it and
  // the shell then exec; the pid from fork therefore stays valid as the group id that the
  // destructor signals.
  std::vector<std::string> all{"setsid", "/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log.string()};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer into the strings of `all`, which must not be changed or resized from here
  // until the exec.
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

void RealDesktop::wait_for_bus(std::chrono::milliseconds timeout) const {
  // Waits for the socket file that DBUS_SESSION_BUS_ADDRESS names; gdbus calls cannot succeed
  // before it exists.
  if (!eventually([&] { return fs::exists(runtime_ / "bus"); }, timeout)) {
    throw std::runtime_error("the session bus did not start:\n" + log());
  }
}

void RealDesktop::start_gnome() {
  env_["XDG_CURRENT_DESKTOP"] = "GNOME";
  env_["GSETTINGS_BACKEND"] = "keyfile";
  env_["WAYLAND_DISPLAY"] = "wayland-0";
  session_ = start_group({(fs::path(VESK_SOURCE_DIR) / "tests" / "e2e" / "real_desktop_session.sh").string(), "gnome",
                          session_dir_.string()},
                         env_, session_dir_ / "session.log");
  wait_for_bus(20s);
  // Nothing may touch the shell before its start-up has finished.
  if (!eventually([&] { return eval("Main.layoutManager._startingUp") == "false"; }, 90s)) {
    throw std::runtime_error("gnome-shell did not finish starting up:\n" + log());
  }
  // Closes the overview shown after start-up, so that later clicks land on windows.
  eval("Main.overview.hide()");
  // The session's X server (XWayland) for the programs started on it, as a login session tells
  // the bus; the portal's dialogs are started by the bus.
  const std::string display = eval("GLib.getenv('DISPLAY') || ''").value_or("");
  const std::string xauthority = eval("GLib.getenv('XAUTHORITY') || ''").value_or("");
  // Stored in env_ as well as sent to the bus, so programs the tests start directly and those the
  // bus activates get the same X display. Both stay empty if the shell reports none.
  env_["DISPLAY"] = display;
  env_["XAUTHORITY"] = xauthority;
  capture_command({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                   "org.freedesktop.DBus.UpdateActivationEnvironment",
                   "{'WAYLAND_DISPLAY': 'wayland-0', 'DISPLAY': '" + display + "', 'XAUTHORITY': '" + xauthority + "'}"},
                  env_);
  // The first click of a new virtual pointer is lost: one on the bare desktop.
  std::this_thread::sleep_for(500ms);
  click(1270, 790);
}

void RealDesktop::start_kde() {
  env_["XDG_CURRENT_DESKTOP"] = "KDE";
  env_["KDE_FULL_SESSION"] = "true";
  env_["KDE_SESSION_VERSION"] = "6";
  env_["WAYLAND_DISPLAY"] = "wayland-vesk";
  // The session script receives this display's name as an argument; DISPLAY in env_ stays empty.
  // click, press and screenshot name the display themselves, so x_ must exist before they are
  // used.
  x_ = std::make_unique<XvfbDisplay>("1280x800x24");
  session_ = start_group({(fs::path(VESK_SOURCE_DIR) / "tests" / "e2e" / "real_desktop_session.sh").string(), "kde",
                          session_dir_.string(), x_->name()},
                         env_, session_dir_ / "session.log");
  wait_for_bus(20s);
  // The socket alone is not enough: windows() needs KWin's scripting object, so the bus is asked
  // for it too. The file test comes first and saves launching gdbus while KWin is plainly not up.
  const bool up = eventually(
      [&] {
        if (!fs::exists(runtime_ / "wayland-vesk")) return false;
        return capture_command({"gdbus", "introspect", "--session", "-d", "org.kde.KWin", "-o", "/Scripting"}, env_)
                   .status == 0;
      },
      60s);
  if (!up) throw std::runtime_error("KWin did not start:\n" + log());
  capture_command({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                   "org.freedesktop.DBus.UpdateActivationEnvironment", "{'WAYLAND_DISPLAY': 'wayland-vesk'}"},
                  env_);
}

// Runs JavaScript in the shell and returns its value as text. A failed call, or a reply that does
// not start with (true, ', gives nullopt, so callers can poll while the shell is still starting.
std::optional<std::string> RealDesktop::eval(const std::string& script) const {
  const CommandOutput out = capture_command(
      {"gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m", "org.gnome.Shell.Eval",
       script},
      env_);
  const std::string head = "(true, '";
  if (out.status != 0 || out.out.rfind(head, 0) != 0) return std::nullopt;
  // For (true, 'false') the head is 8 characters long and the closing mark is found at 13, leaving
  // the 5 characters of false. Searching from the end skips the same pair inside the value, and
  // the check below keeps the length from wrapping round.
  const size_t end = out.out.rfind("')");
  if (end == std::string::npos || end < head.size()) return std::nullopt;
  return json_value_text(gvariant_string(out.out.substr(head.size(), end - head.size())));
}

std::vector<RealDesktop::Window> RealDesktop::windows() const {
  std::vector<Window> out;
  if (kind_ == DesktopKind::Gnome) {
    const auto text = eval(
        "global.get_window_actors().map(a => { const w = a.meta_window; const r = w.get_frame_rect(); "
        "return [w.get_title() || '', r.x, r.y, r.width, r.height, w.has_focus() ? 1 : 0, 0].join('~~'); })"
        ".join('^^')");
    if (!text || text->empty()) return out;
    for (const auto& row : split(*text, "^^")) {
      const auto f = split(row, "~~");
      // A title that itself contains ~~ changes the field count; such a row is dropped before stoi
      // can be given text that is not a number.
      if (f.size() != 7) continue;
      out.push_back({f[0], std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), f[5] == "1", false});
    }
    return out;
  }
  // KWin: a script of its own prints each window into KWin's log.
  const int n = ++scripts_;
  // The number sets this call's lines apart from those of earlier calls, which stay in the log.
  // The ~~ after it keeps the mark of call 1 from matching lines of call 10.
  const std::string mark = "VESKWIN" + std::to_string(n) + "~~";
  const fs::path script = session_dir_ / ("list" + std::to_string(n) + ".js");
  write_text(script,
             "for (const w of workspace.windowList()) { const g = w.frameGeometry; console.info('" + mark +
                 "' + [w.caption, Math.round(g.x), Math.round(g.y), Math.round(g.width), Math.round(g.height), "
                 "w.active ? 1 : 0, g.height > w.clientGeometry.height ? 1 : 0].join('~~')); }\nconsole.info('" + mark + "end');\n");
  const std::string plugin = "vesk-list-" + std::to_string(n);
  const CommandOutput loaded = capture_command({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting",
                                                "-m", "org.kde.kwin.Scripting.loadScript", script.string(), plugin},
                                               env_);
  // The reply is a tuple such as (3,); its digits make the object path /Scripting/Script3 used to
  // run the script.
  std::string id;
  for (char c : loaded.out) {
    if (c >= '0' && c <= '9') id += c;
  }
  if (loaded.status != 0 || id.empty()) return out;
  capture_command({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting/Script" + id, "-m",
                   "org.kde.kwin.Script.run"},
                  env_);
  // The end line is printed after the last window, so seeing it means the list is complete. After
  // 5 s without it, whatever rows have arrived are used.
  eventually([&] { return log().find(mark + "end") != std::string::npos; }, 5s);
  std::istringstream lines(log());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const auto f = split(line.substr(at + mark.size()), "~~");
    // This also drops the end line, which splits into a single field. The seventh field is 1 when
    // the frame is taller than the client area, that is, when KWin draws a title bar; the GNOME
    // branch always reports false.
    if (f.size() != 7) continue;
    out.push_back({f[0], std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), f[5] == "1", f[6] == "1"});
  }
  capture_command({"gdbus", "call", "--session", "-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                   "org.kde.kwin.Scripting.unloadScript", plugin},
                  env_);
  return out;
}

std::optional<RealDesktop::Window> RealDesktop::window(const std::string& title) const {
  for (const auto& w : windows()) {
    // Titles must match exactly, and the first match with a positive width wins.
    if (w.title == title && w.width > 0) return w;
  }
  return std::nullopt;
}

std::optional<RealDesktop::Window> RealDesktop::wait_window(const std::string& title,
                                                            std::chrono::milliseconds timeout) const {
  std::optional<Window> found;
  eventually(
      [&] {
        found = window(title);
        return found.has_value();
      },
      timeout);
  return found;
}

void RealDesktop::click(int x, int y) const {
  if (kind_ == DesktopKind::Gnome) {
    // The virtual pointer is kept on the shell's global object and reused, so the lost first click
    // is spent once, in start_gnome. Times are in microseconds: the press comes 20 ms after the
    // motion and the release 20 ms later.
    eval("const C = imports.gi.Clutter; if (!global._veskPointer) global._veskPointer = "
         "C.get_default_backend().get_default_seat().create_virtual_device(C.InputDeviceType.POINTER_DEVICE); "
         "const p = global._veskPointer; const t = GLib.get_monotonic_time(); p.notify_absolute_motion(t, " +
         std::to_string(x) + ", " + std::to_string(y) +
         "); p.notify_button(t + 20000, C.BUTTON_PRIMARY, C.ButtonState.PRESSED); "
         "p.notify_button(t + 40000, C.BUTTON_PRIMARY, C.ButtonState.RELEASED); 'ok'");
  } else {
    run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                {{"DISPLAY", x_->name()}, {"XAUTHORITY", ""}});
  }
  // Outlasts the 40 ms of events scheduled above, so the click is over before the caller goes on.
  std::this_thread::sleep_for(100ms);
}

void RealDesktop::press_ctrl_space() const { press({"Control_L", "space"}); }

void RealDesktop::press(const std::vector<std::string>& keysyms) const {
  if (kind_ == DesktopKind::Gnome) {
    // Pressed in order, let go in the reverse order, 10 ms apart.
    std::string script =
        "const C = imports.gi.Clutter; if (!global._veskKeyboard) global._veskKeyboard = "
        "C.get_default_backend().get_default_seat().create_virtual_device(C.InputDeviceType.KEYBOARD_DEVICE); "
        "const k = global._veskKeyboard; const t = GLib.get_monotonic_time(); ";
    // Runs on through both loops. For Control_L and space the presses fall at 0 and 10000 µs, then
    // space is released at 20000 and Control_L at 30000.
    int step = 0;
    for (const auto& key : keysyms) {
      script += "k.notify_keyval(t + " + std::to_string(10000 * step++) + ", C.KEY_" + key + ", C.KeyState.PRESSED); ";
    }
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
      script += "k.notify_keyval(t + " + std::to_string(10000 * step++) + ", C.KEY_" + *it + ", C.KeyState.RELEASED); ";
    }
    eval(script + "'ok'");
  } else {
    // xdotool takes the chord as one word, such as Control_L+space, and does the pressing and
    // releasing itself.
    std::string chord;
    for (const auto& key : keysyms) chord += (chord.empty() ? "" : "+") + key;
    run_command({"xdotool", "key", chord}, {{"DISPLAY", x_->name()}, {"XAUTHORITY", ""}});
  }
}

void RealDesktop::screenshot(const fs::path& png) const {
  if (kind_ == DesktopKind::Gnome) {
    capture_command({"gdbus", "call", "--session", "-d", "org.gnome.Shell.Screenshot", "-o", "/org/gnome/Shell/Screenshot",
                     "-m", "org.gnome.Shell.Screenshot.Screenshot", "false", "false", png.string()},
                    env_);
  } else {
    // The path is passed as the shell's $0, so spaces in it do no harm.
    run_command({"/bin/sh", "-c", "xwd -root -silent | convert xwd:- \"$0\"", png.string()},
                {{"DISPLAY", x_->name()}, {"XAUTHORITY", ""}});
  }
}

// Finds the accepting button by its distance from the window's edges, so the offsets hold only for
// these dialogs' present layouts. Returns false if the dialog never appears, or if it is still
// there 10 s after the click.
bool RealDesktop::accept_dialog(const std::string& title, std::chrono::milliseconds timeout) const {
  const auto w = wait_window(title, timeout);
  if (!w) return false;
  std::this_thread::sleep_for(1s);  // drawn and taking input
  // Read again because the dialog may have moved or resized while settling; the first reading
  // serves if it is not listed now. With x 400 and width 480, right is 880 and Share is clicked at
  // x 835.
  const auto now = window(title).value_or(*w);
  const int right = now.x + now.width, bottom = now.y + now.height;
  if (kind_ == DesktopKind::Gnome) {
    if (title == "Remote Desktop") {
      // "Allow Remote Interaction" is off, and Share greyed, until the switch is on.
      click(right - 85, now.y + 156);
      std::this_thread::sleep_for(500ms);
      click(right - 45, now.y + 22);  // Share
    } else {
      click(right - 39, now.y + 22);  // Add
    }
  } else {
    click(right - 150, bottom - 32);  // OK, Approve
  }
  return eventually([&] { return !window(title).has_value(); }, 10s);
}

}  // namespace vesk::test
