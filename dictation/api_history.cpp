// Transcription history.
#include "app/api.h"

namespace vesk {

Json Api::get_history() { return Json::array(); }
Json Api::clear_history() { return Json{{"ok", true}}; }
void Api::_append_history(const std::string&, const std::string&, const std::optional<std::string>&) {}

}  // namespace vesk
