#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

// A child process; killed (SIGKILL) with the object unless it has been waited for.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with extra environment variables; `output_file`, when
  // given, receives its standard output and error.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {},
               const std::string& output_file = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status, or nothing when the process has not ended within `timeout`. A process
  // ended by a signal gives 128 + the signal number.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// A private X server (Xvfb) on a free display number.
class XvfbDisplay {
 public:
  // `screen`: the screen's WIDTHxHEIGHTxDEPTH.
  explicit XvfbDisplay(const std::string& screen = "1280x800x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a shell-free command (argv) and returns its exit status.
int run_command(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& env = {});

struct CommandOutput {
  int status = -1;
  std::string out;  // standard output
};

// Runs a shell-free command (argv) and collects its standard output.
CommandOutput capture_command(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env = {});

}  // namespace vesk::test
