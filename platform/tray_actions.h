#pragma once

// What the tray icon's menu does, on every system.

#include <functional>

namespace vesk::platform {

// What the icon shows (where the tray takes images of its own).
enum class TrayPhase { Idle, Recording, Working };

struct TrayActions {
  std::function<void()> show;       // the settings window to the front
  std::function<void()> toggle;     // start or stop a dictation
  std::function<void()> quit;       // end the program
  std::function<bool()> recording;  // whether a recording runs now (the menu's label)
  std::function<TrayPhase()> phase; // what the icon shows now (empty: idle, or recording)
};

}  // namespace vesk::platform
