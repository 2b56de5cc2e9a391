/*
 * Asks a separate helper process which object has the focus and what text stands before its caret,
 * and turns its JSON lines into values for the caller. Both public questions go through ask(),
 * which holds the mutex for the whole exchange, starts the helper if none runs, sends a numbered
 * line and reads until the answer with that number comes or the time is up. Whatever goes wrong on
 * the way, from a failed start to a timeout, reaches the caller as an empty optional. A timeout
 * leaves the helper running; a broken connection ends it, and a later question may start another.
 */
#include "platform/atspi_focus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/logging.h"

extern char** environ;

namespace vesk {

namespace {

// A helper that ended is started again after this long at the earliest.
constexpr std::chrono::seconds kRestartPause{5};
// An answer line longer than this is the helper's fault: it is dropped and the helper ended.
constexpr size_t kMaxAnswer = 1 << 20;

// The words are those the helper writes for "kind"; an unknown or empty one counts as nothing
// focused.
FocusedObject::Kind kind_of(const std::string& s) {
  if (s == "text") return FocusedObject::kEditableText;
  if (s == "terminal") return FocusedObject::kTerminal;
  if (s == "other") return FocusedObject::kOther;
  return FocusedObject::kNothing;
}

}  // namespace

std::filesystem::path focus_helper_path(const std::filesystem::path& exe_dir) {
  const std::filesystem::path beside = exe_dir / kFocusHelperName;
  // With the error code, a path that cannot be examined counts as absent instead of throwing. The
  // fallback for /opt/v/bin is /opt/v/libexec/vesk/vesk-focus, returned without a check that it
  // exists.
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  return exe_dir.parent_path() / "libexec" / "vesk" / kFocusHelperName;
}

AtspiFocus::AtspiFocus(std::filesystem::path helper, std::map<std::string, std::string> env)
    : helper_(std::move(helper)) {
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited variables that `env` names are left out here, so the helper sees each of them
    // once, with the given value.
    if (!env.contains(name)) env_.push_back(entry);
  }
  for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
}

AtspiFocus::~AtspiFocus() {
  std::lock_guard lock(mu_);
  stop_helper();
}

bool AtspiFocus::start_helper() {
  if (pid_ > 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_start_) return false;
  // Set before the attempt, so failed starts are spaced out too. A helper started at 0 s that ends
  // at 2 s is not replaced until 5 s; one that ends at 60 s is replaced at the next question.
  next_start_ = now + kRestartPause;
  // One socket both ways: its standard input and output. A socket, so that a question to a
  // helper that has ended fails instead of raising SIGPIPE here.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose the close-on-exec flag, so the helper keeps its input and output but
  // neither original descriptor.
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
  const std::string path = helper_.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  std::vector<char*> envp;
  // These pointers lead into env_, which must stay unchanged until the spawn returns.
  for (std::string& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    log_api().warning("The accessibility helper %s could not be started: %s", path, std::strerror(rc));
    return false;
  }
  pid_ = pid;
  socket_ = sv[0];
  // Half a line left by the previous helper must not be joined to the first answer of this one.
  received_.clear();
  log_api().debug("Accessibility helper started (pid %d)", int(pid));
  return true;
}

void AtspiFocus::stop_helper() {
  if (pid_ <= 0) return;
  ::close(socket_);  // its input ends: it ends
  socket_ = -1;
  // It may be inside a D-Bus call that has yet to time out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::optional<std::string> AtspiFocus::ask(const std::string& question) {
  std::lock_guard lock(mu_);
  if (!start_helper()) return std::nullopt;
  const std::uint64_t id = next_id_++;
  const std::string line = std::to_string(id) + " " + question + "\n";
  if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    log_api().warning("The accessibility helper has ended");
    stop_helper();
    return std::nullopt;
  }
  const auto until = std::chrono::steady_clock::now() + kFocusAnswerLimit;
  // The comma ends the number, so question 1 does not take the answer to question 12. The bare
  // form is the helper's reply when it found nothing, which spares the caller the full wait.
  const std::string mark = "{\"id\":" + std::to_string(id) + ",";
  const std::string bare = "{\"id\":" + std::to_string(id) + "}";
  for (;;) {
    // Answers to questions that ran out of time come late: they are passed over.
    for (size_t cut; (cut = received_.find('\n')) != std::string::npos;) {
      std::string answer = received_.substr(0, cut);
      received_.erase(0, cut + 1);
      if (answer.rfind(mark, 0) == 0 || answer == bare) return answer;
    }
    // Rounded down to whole milliseconds: with 0.6 ms left this is 0 and the wait ends. It also
    // keeps a negative timeout, which means forever, from poll().
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      log_api().debug("The accessibility bus did not answer within %d ms", int(kFocusAnswerLimit.count()));
      return std::nullopt;
    }
    pollfd p{socket_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
    if (n <= 0 || received_.size() + size_t(n) > kMaxAnswer) {
      log_api().warning("The accessibility helper has ended");
      stop_helper();
      return std::nullopt;
    }
    received_.append(buf, size_t(n));
  }
}

std::optional<FocusedObject> AtspiFocus::focused() {
  const std::optional<std::string> answer = ask("focused");
  if (!answer) return std::nullopt;
  const Json j = Json::parse(*answer, nullptr, false);
  // A parse failure gives a discarded value, not an exception, and fails is_object(). The
  // contains() test must come before the lookup, since j is const and cannot add a missing key.
  if (!j.is_object() || !j.contains("focused") || !j["focused"].is_object()) return std::nullopt;
  const Json& f = j["focused"];
  FocusedObject o;
  o.kind = kind_of(f.value("kind", ""));
  o.app = f.value("app", "");
  o.window = f.value("window", "");
  o.before_caret = f.value("before", "");
  o.after_caret = f.value("after", "");
  o.caret = f.value("caret", -1L);
  o.handle = f.value("handle", std::uint64_t{0});
  o.everyone = f.value("everyone", false);
  return o;
}

// The handle comes from an earlier focused(); the helper keeps only the last 8 objects, and an
// older handle gives nothing. A negative max_chars is sent as 0.
std::optional<std::string> AtspiFocus::text_before_caret(std::uint64_t handle, long max_chars) {
  const std::optional<std::string> answer =
      ask("text " + std::to_string(handle) + " " + std::to_string(std::max(0L, max_chars)));
  if (!answer) return std::nullopt;
  const Json j = Json::parse(*answer, nullptr, false);
  if (!j.is_object() || !j.contains("text") || !j["text"].is_string()) return std::nullopt;
  return j["text"].get<std::string>();
}

}  // namespace vesk
