#include "core/compute.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

int free_physical_cores() {
  int fewest = -1;
  for (int look = 0; look < 3; ++look) {
    if (look) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int n = runnable_threads();
    if (n < 0) return physical_cores();
    fewest = fewest < 0 ? n : std::min(fewest, n);
  }
  // The count is the whole machine's: when this process may run on some processors only (a
  // container's, or one pinned), the others' threads fill the processors outside its set first.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int ours = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(online);
  const int elsewhere = online > ours ? static_cast<int>(online) - ours : 0;
  const int busy_here = std::max(0, fewest - 1 - elsewhere);
  const int cores = physical_cores();
  return std::clamp(cores - busy_here, 1, cores);
}

}  // namespace vesk
