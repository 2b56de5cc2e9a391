// Memory of the real program over a day, on the virtual desktop: the program started from its
// own folder with the trained tiny.en, its settings window and pill in WebKit, PortAudio
// recording a PulseAudio microphone at real time, a focused text field receiving the words.
//
//   idle_pss_mb_total                  the program and its web processes, idle after start-up
//                                      (proportional set size, so shared pages count once)
//   rss_growth_mb_after_50_dictations  50 dictations of real speech (2 to 15 s each, started and
//                                      stopped with `vesk --toggle`), the program's resident memory
//                                      after the 50th minus after the 5th
//   recording_rss_mb_per_min           one 10-minute recording of real speech with recognition
//                                      while speaking: the growth of resident memory per minute
//                                      between its 1st and its 10th minute
//
// "quick" as the first argument: 12 dictations (growth from the 5th) and a 3-minute recording,
// for a look while working on it; "recording": only the 10-minute recording.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/dictation_fixture.h"

using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kStarted = "Ready \xE2\x80\x94 tiny on cpu (int8)";

struct Memory {
  double rss = 0, pss = 0, private_mb = 0, anon = 0;
};

// One process's figures from /proc/PID/smaps_rollup, in MB.
Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string key;
  std::getline(in, key);  // the line of the address range
  while (in >> key) {
    long kb = 0;
    in >> kb;
    const double mb = kb / 1024.0;
    if (key == "Rss:") m.rss = mb;
    else if (key == "Pss:") m.pss = mb;
    else if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_mb += mb;
    else if (key == "Anonymous:") m.anon = mb;
    in.ignore(1 << 16, '\n');
  }
  return m;
}

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(in, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// A WAV of `seconds` of `source` from `start` (16 kHz mono), made with sox.
fs::path clip(const fs::path& dir, const std::string& name, const fs::path& source, double start, double seconds) {
  const fs::path out = dir / (name + ".wav");
  if (run_command({"sox", source.string(), out.string(), "trim", std::to_string(start), std::to_string(seconds)}) != 0) {
    throw std::runtime_error("sox could not make " + name);
  }
  return out;
}

struct Program {
  VirtualDesktop& desktop;
  RunningApp app;
  Program(VirtualDesktop& d, const AppSetup& setup) : desktop(d), app(d, setup) {}

  pid_t pid() {
    // The program's own process: the one whose executable is the copy in its folder.
    const fs::path exe = fs::canonical(app.dir() / "vesk");
    if (DIR* dir = opendir("/proc")) {
      while (dirent* e = readdir(dir)) {
        const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0) continue;
        std::error_code ec;
        if (fs::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec) == exe) {
          closedir(dir);
          return p;
        }
      }
      closedir(dir);
    }
    throw std::runtime_error("the program's process was not found");
  }

  std::string vesk(const std::string& option) {
    return capture_command({(app.dir() / "vesk").string(), option}, desktop.env()).out;
  }

  void settle(const std::string& status, size_t from) {
    if (!app.wait_status(status, from, 180s)) throw std::runtime_error("no \"" + status + "\" status:\n" + app.diagnostics());
  }
};

void print_tree(const char* label, pid_t root) {
  double total = 0;
  std::string shares;
  for (const pid_t p : process_tree(root)) {
    const Memory m = memory_of(p);
    total += m.pss;
    char part[160];
    std::snprintf(part, sizeof part, "%s%s %.1f", shares.empty() ? "" : ", ", name_of(p).c_str(), m.pss);
    shares += part;
  }
  std::printf("%s: %.1f (%s)\n", label, total, shares.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string part = argc > 1 ? argv[1] : "";
  const bool quick = part == "quick";
  const int dictations = quick ? 12 : 50;
  const int minutes = quick ? 3 : 10;
  try {
    VirtualDesktop desktop;
    TempDir sounds;
    const fs::path jfk = test_data("jfk.wav"), wiki = test_data("en-Wikipedia-Ignore_All_Rules.wav");
    const std::vector<fs::path> clips = {
        clip(sounds.path(), "short", jfk, 0, 2.75),
        jfk,
        clip(sounds.path(), "long", wiki, 0, 15),
        clip(sounds.path(), "middle", wiki, 8.3, 5),
    };

    if (part != "recording") {
      AppSetup setup;
      setup.trained_speech_model = true;
      Program program(desktop, setup);
      program.settle(kStarted, 0);
      TargetWindow target(desktop);
      std::this_thread::sleep_for(10s);
      const pid_t pid = program.pid();
      print_tree("idle_pss_mb_total", pid);

      Memory at5;
      for (int i = 1; i <= dictations; ++i) {
        const size_t from = program.app.calls().size();
        program.vesk("--toggle");
        program.settle("Recording...", from);
        desktop.microphone().play(clips[i % clips.size()]);
        program.vesk("--toggle");
        program.settle("Ready", from);
        const Memory m = memory_of(pid);
        if (m.rss <= 0) throw std::runtime_error("the program ended:\n" + program.app.diagnostics());
        std::printf("# after %d: rss %.1f MB, private %.1f MB, anonymous %.1f MB\n", i, m.rss, m.private_mb, m.anon);
        if (i == 5) at5 = m;
        if (i == dictations) {
          std::printf("rss_growth_mb_after_%d_dictations: %.1f (rss %.1f -> %.1f MB; private %.1f -> %.1f MB)\n",
                      dictations, m.rss - at5.rss, at5.rss, m.rss, at5.private_mb, m.private_mb);
          print_tree("# pss_mb_after_dictations", pid);
        }
      }
    }

    {
      AppSetup setup;
      setup.trained_speech_model = true;
      setup.more_settings = R"({"auto_stop": false, "max_recording_minutes": 30})";
      Program program(desktop, setup);
      program.settle(kStarted, 0);
      TargetWindow target(desktop);
      const pid_t pid = program.pid();
      // Speech for the whole recording: the two recordings after each other, again and again.
      std::vector<std::string> cmd = {"sox"};
      for (int i = 0; i * 64 < minutes * 60 + 30; ++i) {
        cmd.push_back(wiki.string());
        cmd.push_back(jfk.string());
      }
      const fs::path talk = sounds.path() / "talk.wav";
      cmd.push_back(talk.string());
      if (run_command(cmd) != 0) throw std::runtime_error("sox could not join the speech");

      const size_t from = program.app.calls().size();
      program.vesk("--toggle");
      program.settle("Recording...", from);
      const pid_t player = desktop.microphone().play_async(talk);
      const auto began = std::chrono::steady_clock::now();
      double at1 = 0;
      for (int minute = 1; minute <= minutes; ++minute) {
        std::this_thread::sleep_until(began + std::chrono::minutes(minute));
        const Memory m = memory_of(pid);
        if (m.rss <= 0) throw std::runtime_error("the program ended during the recording:\n" + program.app.diagnostics());
        std::printf("# minute %d: rss %.1f MB, private %.1f MB\n", minute, m.rss, m.private_mb);
        if (minute == 1) at1 = m.rss;
        if (minute == minutes) {
          std::printf("recording_rss_mb_per_min: %.2f (rss %.1f MB after 1 minute, %.1f MB after %d)\n",
                      (m.rss - at1) / (minutes - 1), at1, m.rss, minutes);
        }
      }
      kill(player, SIGTERM);
      program.vesk("--toggle");
      program.settle("Ready", from);
    }
  } catch (const std::exception& e) {
    std::printf("bench_day_failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
