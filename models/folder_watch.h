#pragma once

// Follows the models folder for what the user does there by hand: a model folder copied or
// moved in, a file added to one, a folder removed. GIO's file monitors (inotify on Linux) watch
// the folder and each of its model folders, on a thread of the watch's own with its own main
// context. After a change the watch waits until the folder's files have stopped changing (a
// model.bin still being copied keeps changing), then calls `changed` on that thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace vesk {

class ModelFolderWatch {
 public:
  // `settle`: how long every file must stay the same (size, time of change, the files present)
  // before `changed` is called. The folder is made when it does not exist. `changed` is also
  // called once at the start, with `at_start` true when nothing changed since the watch began.
  ModelFolderWatch(std::filesystem::path dir, std::function<void(bool at_start)> changed,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(500));
  ~ModelFolderWatch();
  ModelFolderWatch(const ModelFolderWatch&) = delete;
  ModelFolderWatch& operator=(const ModelFolderWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace vesk
