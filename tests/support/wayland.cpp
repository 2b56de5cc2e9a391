/*
 * Starts a headless compositor and a text-entry client on it, and learns their state by polling.
 * The compositor is up once its socket accepts a connection; only then is the client environment
 * built, because sway chooses its own socket name. The client reports through two files, which are
 * reread on each check. A TextEntryClient takes its environment from a running HeadlessCompositor,
 * so the compositor has to be created first and outlive it.
 */
#include "tests/support/wayland.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether a client can connect to the socket at `path`.
bool accepts(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Connecting proves more than the file's existence: a socket that is bound but not yet listening
  // refuses.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The final call after the deadline catches a condition that came true during the last sleep, and
// makes a zero timeout still check once.
template <typename Fn>
bool poll_until(Fn fn, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fn();
}

}  // namespace

HeadlessCompositor::HeadlessCompositor(CompositorKind kind, const fs::path& runtime_dir)
    : runtime_dir_(runtime_dir), socket_("wayland-vesk") {
  fs::create_directories(runtime_dir_);
  // This replaces the permissions, so a folder that already existed also ends up 0700, the mode
  // the XDG specification demands of a runtime folder.
  fs::permissions(runtime_dir_, fs::perms::owner_all);
  const fs::path log_file = runtime_dir_ / (socket_ + ".log");
  std::map<std::string, std::string> server_env = {{"XDG_RUNTIME_DIR", runtime_dir_.string()}};
  std::vector<std::string> argv;
  if (kind == CompositorKind::Sway) {
    // Nothing from the user's configuration: no bar, no X server, no key bindings.
    const fs::path config = runtime_dir_ / "sway.conf";
    std::ofstream(config) << "xwayland disable\n";
    argv = {"sway", "--config", config.string()};
    server_env["WLR_BACKENDS"] = "headless";
    server_env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    // Software rendering, so no GPU is needed.
    server_env["WLR_RENDERER"] = "pixman";
    // sway takes the first free name; it is told which one through the socket it finds.
    server_env["WAYLAND_DISPLAY"] = "";
  } else {
    argv = {"weston", "--backend=headless", "--renderer=pixman", "--no-config", "--idle-time=0",
            "--socket=" + socket_};
  }
  process_ = std::make_unique<ChildProcess>(argv, server_env, log_file.string());
  const bool up = poll_until(
      [&] {
        if (kind == CompositorKind::Sway) {
          // Sway's socket name is found by scanning the folder. The prefix alone isn't enough:
          // "wayland-vesk.log" has it too, and is_socket() rules it out. Until a socket shows up,
          // `socket_` keeps its first value and accepts() fails.
          for (const auto& entry : fs::directory_iterator(runtime_dir_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) socket_ = name;
          }
        }
        return accepts(runtime_dir_ / socket_);
      },
      std::chrono::seconds(20));
  if (!up) {
    // The destructor doesn't run when a constructor throws, but `process_` is already built, so
    // its own destructor kills the compositor.
    throw std::runtime_error("the headless compositor did not start:\n" + read_all(log_file));
  }
  // Built only now, since the poll above may have changed `socket_`.
  env_ = {{"XDG_RUNTIME_DIR", runtime_dir_.string()},
          {"WAYLAND_DISPLAY", socket_},
          {"GDK_BACKEND", "wayland"},
          {"XDG_SESSION_TYPE", "wayland"}};
}

HeadlessCompositor::~HeadlessCompositor() {
  ::kill(process_->pid(), SIGTERM);
  process_->wait_for(std::chrono::seconds(5));  // else killed with the object
}

std::string HeadlessCompositor::log() const { return read_all(runtime_dir_ / (socket_ + ".log")); }

TextEntryClient::TextEntryClient(const HeadlessCompositor& desktop, const fs::path& dir)
    : text_file_(dir / "entry.txt"), focus_file_(dir / "entry.focus") {
  fs::create_directories(dir);
  const fs::path program = fs::path(VESK_BINARY_DIR) / "tests" / "e2e" / "e2e_target_window";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program.string(), text_file_.string(), focus_file_.string()}, desktop.env());
}

std::string TextEntryClient::text() const { return read_all(text_file_); }

bool TextEntryClient::wait_focused(std::chrono::milliseconds timeout) const {
  return poll_until(
      [&] {
        const std::string focus = read_all(focus_file_);
        // Only the end of the file counts: "out\nin\n" is focused, "in\nout\n" is not. The size
        // check keeps the subtraction from wrapping on a short or missing file.
        return focus.size() >= 3 && focus.compare(focus.size() - 3, 3, "in\n") == 0;
      },
      timeout);
}

bool TextEntryClient::wait_text(const std::string& expected, std::chrono::milliseconds timeout) const {
  // A missing file reads as "", so waiting for an empty text succeeds even before the client has
  // written anything.
  return poll_until([&] { return text() == expected; }, timeout);
}

}  // namespace vesk::test
