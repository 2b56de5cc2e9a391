#pragma once

#include "core/platform_facades.h"

namespace vesk {

// The clipboard on GTK: the text is set and read on the GTK main thread; the caller waits
// until it is done. The program keeps serving the text it set while it runs, and counts how
// often another program fetches it.
class GtkClipboardWriter : public Clipboard {
 public:
  void set_text(const std::string& text) override;
  std::optional<std::string> get_text() override;
  bool set_primary(const std::string& text) override;
  std::optional<unsigned long> times_fetched() override;
};

}  // namespace vesk
