#include "core/compute.h"

#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <chrono>
#include <limits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace vesk {

namespace fs = std::filesystem;

int physical_cores() {
  static const int n = [] {
    std::set<std::pair<std::string, std::string>> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        const fs::path topo = fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
        std::ifstream core(topo / "core_id"), package(topo / "physical_package_id");
        std::string c, p;
        if (!(core >> c) || !(package >> p)) {
          c = "cpu" + std::to_string(cpu);  // no topology: count the processor itself
          p = "";
        }
        cores.insert({p, c});
      }
    }
    if (cores.empty()) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(cores.size());
  }();
  return n;
}

namespace {

// The runnable threads of the whole machine, the caller among them (Linux's /proc/stat);
// -1 when it cannot be read.
int runnable_threads() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long value = 0;
  while (stat >> key) {
    if (key == "procs_running") return stat >> value ? static_cast<int>(value) : -1;
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// The runnable threads besides the caller whose last processor is in `set`, from each
// thread's stat file; -1 when /proc cannot be read.
int runnable_threads_on(const cpu_set_t& set) {
  const std::string me = std::to_string(gettid());
  std::error_code ec;
  fs::directory_iterator procs("/proc", ec);
  if (ec) return -1;
  int n = 0;
  char buf[1024];
  for (const auto& proc : procs) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code tec;
    for (const auto& task : fs::directory_iterator(proc.path() / "task", tec)) {
      if (task.path().filename() == me) continue;
      const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t got = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (got <= 0) continue;
      const std::string_view line(buf, static_cast<size_t>(got));
      // After the name in parentheses (which may hold anything): the state, then fields 4 to
      // 39; the 39th field is the processor the thread last ran on.
      const size_t close = line.rfind(')');
      if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 2] != 'R') continue;
      size_t at = close + 2;
      for (int field = 3; field < 39 && at != std::string_view::npos; ++field) {
        at = line.find(' ', at);
        if (at != std::string_view::npos) ++at;
      }
      if (at == std::string_view::npos) continue;
      const int cpu = std::atoi(buf + at);
      if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) ++n;
    }
  }
  return n;
}

}  // namespace

int runnable_threads_on(const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : processors) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  }
  return runnable_threads_on(set);
}

int free_physical_cores() {
  const int cores = physical_cores();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  // When this process may use some processors only (a container's, or it was pinned), the
  // whole machine's count says nothing of them: the runnable threads that last ran on them
  // count instead.
  const bool some = sched_getaffinity(0, sizeof set, &set) == 0 && online > 0 && CPU_COUNT(&set) < online;
  int fewest = -1;
  for (int look = 0; look < 3; ++look) {
    if (look) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int n = some ? runnable_threads_on(set) : runnable_threads() - 1;  // less the caller
    if (n < 0) return cores;
    fewest = fewest < 0 ? n : std::min(fewest, n);
  }
  const int usable = some ? std::min(cores, CPU_COUNT(&set)) : cores;
  return std::clamp(usable - fewest, 1, usable);
}

}  // namespace vesk
