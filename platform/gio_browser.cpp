/*
 * Hands an address to the desktop's default handler through GIO and turns a failure into a logged
 * warning and a false result.
 */
#include "platform/gio_browser.h"

#include <gio/gio.h>

#include "core/logging.h"

namespace vesk::platform {

bool GioBrowserLauncher::open(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (!ok) {
    log_api().warning("Cannot open %s: %s", uri, error ? error->message : "no handler");
    if (error) g_error_free(error);
  }
  return ok;
}

}  // namespace vesk::platform
