#pragma once

#include <map>
#include <memory>
#include <string>

namespace vesk {

// The overlay pill: shows what the dictation cycle is doing. Callable from any thread.
class OverlayPill {
 public:
  virtual ~OverlayPill() = default;
  virtual void update(const std::string& text, const std::string& color) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
};

}  // namespace vesk
