#pragma once

#include <memory>
#include <string>

#include "core/json_text.h"
#include "core/platform_facades.h"

namespace vesk {

// The product web service's base address (scheme and host, no trailing slash): the build
// setting, unless the environment variable VESK_API_BASE (read once at start by
// `use_api_base_from_environment`) or a test has pointed it elsewhere.
std::string api_base();

// Takes the base address from the environment variable VESK_API_BASE when it holds an http or
// https address; trailing slashes are dropped. Anything else leaves the build setting.
// Returns whether the variable was used.
bool use_api_base_from_environment();

// Points the service client at another base address; for tests, which run a local server.
// An empty text restores the build setting.
void set_api_base_for_tests(const std::string& base);

// The last `max_chars` Unicode characters of a UTF-8 file; the whole text when shorter; empty
// when the file is missing, unreadable or not valid UTF-8.
std::string read_log_tail(const std::string& path, size_t max_chars);

// The product web service: version, update check, download page and feedback.
class ServiceClient {
 public:
  ServiceClient(std::string platform, std::shared_ptr<BrowserLauncher> browser)
      : _platform(std::move(platform)), _browser(std::move(browser)) {}

  Json version();
  Json check_update();
  Json open_download_page();
  Json send_feedback(const Json& stars, const Json& comment);

  std::string _platform;
  std::shared_ptr<BrowserLauncher> _browser;
};

}  // namespace vesk
