// Transcription history.
#include "app/api.h"
#include "core/paths.h"
#include "dictation/history.h"

namespace vesk {

// A History is built from the path on each call, so the entries are read anew and not kept here.
Json Api::get_history() { return History(app_paths().history_file).read(); }

Json Api::clear_history() {
  History(app_paths().history_file).clear();
  // Reached only when clear returned without throwing.
  return Json{{"ok", true}};
}

void Api::_append_history(const std::string& raw, const std::string& processed,
                          const std::optional<std::string>& instruction_name) {
  History(app_paths().history_file).append(raw, processed, instruction_name);
}

}  // namespace vesk
