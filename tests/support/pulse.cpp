#include "tests/support/pulse.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/xvfb.h"

namespace vesk::test {

VirtualMicrophone::VirtualMicrophone(const std::filesystem::path& runtime_dir) {
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (runtime_dir / "pulse").c_str(), 1);
  server_ = ::fork();
  if (server_ == 0) {
    ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--disallow-exit", "--log-target=stderr", "--log-level=error",
             "-L", "module-native-protocol-unix",
             "-L", "module-null-sink sink_name=vmic rate=44100",
             "-L", "module-always-sink", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (capture_command({"pactl", "info"}).status == 0) {
      if (capture_command({"pactl", "set-default-source", "vmic.monitor"}).status != 0) break;
      keep_running();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the PulseAudio test server did not start");
}

// A null sink that plays nothing renders in blocks of its longest latency (2 s), so a
// recording from its monitor would get its first block up to 2 s late, unlike a real
// microphone, which delivers samples all the time. A silent low-latency stream keeps the
// sink running in short blocks; once the sink's first long block has passed, recordings
// start as promptly as from real hardware.
void VirtualMicrophone::keep_running() {
  silence_ = ::fork();
  if (silence_ == 0) {
    ::execlp("pacat", "pacat", "--playback", "--device=vmic", "--latency-msec=20", "/dev/zero",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
}

VirtualMicrophone::~VirtualMicrophone() {
  if (silence_ > 0) {
    ::kill(silence_, SIGTERM);
    ::waitpid(silence_, nullptr, 0);
  }
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
}

void VirtualMicrophone::play(const std::filesystem::path& wav) const {
  if (run_command({"paplay", "--device=vmic", wav.string()}) != 0) {
    throw std::runtime_error("paplay failed for " + wav.string());
  }
}

pid_t VirtualMicrophone::play_async(const std::filesystem::path& wav) const {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("paplay", "paplay", "--device=vmic", wav.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace vesk::test
