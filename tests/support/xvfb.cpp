/*
 * Starts child processes with fork and exec, waits for them with a time limit and reaps them. The
 * classes tie a process to an object's lifetime, while the two command functions run one to its
 * end. They share a spawn helper and a polling wait; Xvfb has its own fork because it must inherit
 * a pipe, through which it reports its display number. Programs are looked up in PATH, and one
 * that can't be executed shows up as exit status 127.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace {

// `out_fd` >= 0 becomes the child's standard output.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int out_fd = -1, bool errors_too = false) {
  // The array borrows the strings of `argv`, which stay alive through the fork; execvp() needs the
  // null pointer at its end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copy made by dup2() doesn't inherit close-on-exec, so the output stays open in the new
    // program while the original descriptor closes.
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    if (out_fd >= 0 && errors_too) ::dup2(out_fd, STDERR_FILENO);
    // An empty value removes the variable.
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Nothing means the process is still running and not reaped; -1 means waitpid() failed. The status
// is checked before the deadline, so a zero timeout still looks once.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& output_file) {
  int out = -1;
  if (!output_file.empty()) {
    out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + output_file);
  }
  pid_ = spawn(argv, env, out, out >= 0);
  if (out >= 0) ::close(out);
}

ChildProcess::~ChildProcess() {
  // Once a process is reaped the system may give its id to another one, so a finished child must
  // not be signalled.
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto r = wait_pid(pid_, timeout);
  if (r) done_ = true;
  return r;
}

XvfbDisplay::XvfbDisplay(const std::string& screen) {
  int fds[2];
  // Plain pipe() without close-on-exec, since Xvfb must still have the write end after exec.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // The short poll lets the loop recheck its deadline while the server is silent.
    if (::poll(&p, 1, 200) > 0) {
      char c;
      const ssize_t n = ::read(fds[0], &c, 1);
      // The number ends with a newline. If Xvfb dies first, its write end closes and read()
      // returns 0; this works because the parent has closed its own copy.
      if (n <= 0 || c == '\n') break;
      number += c;
    }
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gives the server time to remove its lock file and socket; SIGKILL follows after five
    // seconds.
    if (!wait_pid(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

int run_command(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env) {
  const pid_t pid = spawn(argv, env);
  auto r = wait_pid(pid, std::chrono::seconds(60));
  if (!r) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return *r;
}

CommandOutput capture_command(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  CommandOutput result;
  char buf[4096];
  // The output is drained before waiting, because a child that fills the pipe blocks until someone
  // reads it and would never exit.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto r = wait_pid(pid, std::chrono::seconds(60));
  if (!r) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // A command that had to be killed gives -1 but keeps the output read so far.
  result.status = r.value_or(-1);
  return result;
}

}  // namespace vesk::test
