#pragma once

#include <memory>
#include <chrono>
#include <mutex>

#include "core/platform_facades.h"

typedef struct _XDisplay Display;

namespace vesk {

// The synthetic keyboard on X11 through the XTest extension, on a connection of its own.
// How long a paste waits for the user's modifier keys to come up before it releases them.
inline constexpr std::chrono::milliseconds kModifierReleaseWait{1500};

class XTestKeyboard : public Keyboard {
 public:
  XTestKeyboard();
  ~XTestKeyboard() override;
  void paste_chord(const std::string& modifier, const std::string& key) override;
  std::optional<std::string> focused_window_class() override;

 private:
  // The connection, opened on first use. Call with mu_ held.
  Display* display();
  std::mutex mu_;
  Display* display_ = nullptr;
};

}  // namespace vesk
