// Update check and feedback.
#include "app/api.h"
#include "app/platform_name.h"

namespace vesk {

// These calls answer with fixed values and use no network; send_feedback ignores both arguments
// and reports that it is not available.
Json Api::get_version() { return VERSION; }
Json Api::check_update() { return Json{{"current", VERSION}, {"latest", nullptr}, {"update_available", false}}; }
Json Api::open_download_page() { return Json{{"ok", true}}; }
Json Api::send_feedback(const Json&, const Json&) { return Json{{"ok", false}, {"error", "Feedback is not available yet"}}; }

}  // namespace vesk
