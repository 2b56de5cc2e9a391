#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vesk::test {

// A private PulseAudio server whose default source is the monitor of a null sink ("vmic"):
// whatever is played into the sink is what a program records from the default microphone,
// in real time, with the start-up delay of a real microphone. Programs reach it through XDG_RUNTIME_DIR, which the constructor sets for
// this process and its children.
class VirtualMicrophone {
 public:
  explicit VirtualMicrophone(const std::filesystem::path& runtime_dir);
  ~VirtualMicrophone();
  VirtualMicrophone(const VirtualMicrophone&) = delete;
  VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

  // Plays a sound file into the microphone and returns when it has been played.
  void play(const std::filesystem::path& wav) const;
  // Starts playing in the background; returns the player's process id.
  pid_t play_async(const std::filesystem::path& wav) const;

 private:
  void keep_running();
  pid_t server_ = -1;
  pid_t silence_ = -1;
};

}  // namespace vesk::test
