#pragma once

#include "core/platform_facades.h"

namespace vesk {

// The clipboard writer on GTK: the text is set on the GTK main thread; the caller waits
// until it is set. The program keeps serving the text while it runs.
class GtkClipboardWriter : public Clipboard {
 public:
  void set_text(const std::string& text) override;
};

}  // namespace vesk
