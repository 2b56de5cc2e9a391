/*
 * Asks the web service for the latest version and posts feedback with the end of the log. Each
 * request reads the base address afresh through api_base(), so an override set from the
 * environment or a test applies from the next request on. Standard exceptions from a request stay
 * inside: the update check then reports no update, and feedback returns the error's text to the
 * page.
 */
#include "service/service.h"

#include <cstdlib>
#include <mutex>

#include "core/files.h"
#include "core/http.h"
#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform_name.h"

namespace vesk {

namespace {

constexpr double kServiceTimeout = 10;  // connecting, and each wait for data

// Guards base_override, where an empty text means that the build setting applies.
std::mutex base_mu;
std::string base_override;

// The rating as the page passed it, for the log line.
std::string value_text(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::string api_base() {
  std::lock_guard lock(base_mu);
  return base_override.empty() ? std::string(VESK_API_BASE) : base_override;
}

bool use_api_base_from_environment() {
  const char* raw = std::getenv("VESK_API_BASE");
  if (!raw) return false;
  std::string base = raw;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool web = base.starts_with("http://") || base.starts_with("https://");
  // A scheme alone names no host.
  if (!web || base.find("://") + 3 >= base.size()) return false;
  std::lock_guard lock(base_mu);
  base_override = base;
  return true;
}

void set_api_base_for_tests(const std::string& base) {
  std::lock_guard lock(base_mu);
  base_override = base;
}

std::string read_log_tail(const std::string& path, size_t max_chars) {
  const auto bytes = read_file(path);
  if (!bytes) return "";
  std::u32string chars;
  if (!decode_utf8(*bytes, chars)) return "";
  // The cut counts decoded characters, not bytes, so it cannot split a UTF-8 sequence. With 12000
  // characters and a limit of 10000 the first 2000 go.
  if (chars.size() > max_chars) chars.erase(0, chars.size() - max_chars);
  return encode_utf8(chars);
}

Json ServiceClient::version() { return VERSION; }

Json ServiceClient::check_update() {
  Json latest = nullptr;
  bool available = false;
  try {
    HttpRequest req;
    req.url = api_base() + "/api/version";
    req.headers = {"Content-Type: application/json"};
    req.timeout_s = kServiceTimeout;
    const Json reply = parse_json_bounded(http_fetch_text(req));
    if (!reply.is_object()) throw std::runtime_error("not an object");
    // A reply without a version counts as the current one, so no update is offered. The comparison
    // below is for inequality only; versions are not ordered.
    latest = reply.contains("version") ? reply["version"] : Json(VERSION);
    available = latest != Json(VERSION);
  } catch (const std::exception&) {
    latest = nullptr;
    available = false;
  }
  return Json{{"current", VERSION}, {"latest", latest}, {"update_available", available}};
}

Json ServiceClient::open_download_page() {
  if (_browser) {
    try {
      _browser->open(api_base());
    } catch (const std::exception&) {
      // The page is told ok whatever the launcher says.
    }
  }
  return Json{{"ok", true}};
}

Json ServiceClient::send_feedback(const Json& stars, const Json& comment) {
  try {
    Json message = Json::object();
    // A missing or otherwise falsy rating is sent as 0, and such a comment as an empty text, so
    // both keys are present in the message.
    message["stars"] = is_truthy(stars) ? stars : Json(0);
    message["comment"] = is_truthy(comment) ? comment : Json("");
    message["email"] = "";
    message["log_file"] = read_log_tail(app_paths().log_file.string(), 10000);
    message["version"] = VERSION;
    message["platform"] = _platform;
    HttpRequest req;
    req.method = "POST";
    req.url = api_base() + "/api/feedback";
    req.headers = {"Content-Type: application/json"};
    req.body = write_json_line(message, /*ascii_only=*/true, ", ", ": ");
    req.timeout_s = kServiceTimeout;
    http_perform(req);
  } catch (const std::exception& e) {
    log_api().error("Feedback send failed: %s", e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
  log_api().info("Feedback sent (stars=%s)", value_text(stars));
  return Json{{"ok", true}};
}

}  // namespace vesk
