#pragma once

// What the HTTP client's system parts (http_linux.cpp on libcurl, http_win32.cpp on WinHTTP)
// share: the words of each failure, so that a failure reads the same on every system.

#include <optional>
#include <string>

#include "core/http.h"

namespace vesk::http_detail {

// Whether redirects may lead only to https addresses (the request's rule, or an https start).
bool https_only(const HttpRequest& request);

// "404 Client Error: Not Found for url: ..." for a final status outside 200..299.
HttpError status_error(const HttpRequest& request, long status, const std::string& reason);
// A redirect that would leave https; `where` is its Location.
HttpError insecure_redirect_error(const HttpRequest& request, long status,
                                  const std::optional<std::string>& where);
HttpError timed_out_error(const HttpRequest& request, long status);
HttpError stalled_error(const HttpRequest& request, long status);
HttpError cancelled_error(long status);

}  // namespace vesk::http_detail
