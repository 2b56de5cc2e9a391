// The HTTP client's parts that are the same on every system; the exchange itself is in
// http_linux.cpp (libcurl) and http_win32.cpp (WinHTTP).
#include "core/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/http_common.h"

namespace vesk {

namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "%g" drops needless zeros: 30.0 gives "30" and 2.5 stays "2.5". Also used for the byte rate.
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

namespace http_detail {

bool https_only(const HttpRequest& request) {
  return request.https_redirects_only || request.url.rfind("https://", 0) == 0;
}

// Everything below 500 counts as the client's side, even a 3xx that was not followed. The kind
// decides about trying again: a 503 is transient, a 404 is not.
HttpError status_error(const HttpRequest& request, long status, const std::string& reason) {
  std::string msg = std::to_string(status) + " " + (status >= 500 ? "Server Error" : "Client Error");
  if (!reason.empty()) msg += ": " + reason;
  return HttpError(msg + " for url: " + request.url, status,
                   status >= 500 ? HttpFailure::ServerStatus : HttpFailure::ClientStatus);
}

HttpError insecure_redirect_error(const HttpRequest& request, long status,
                                  const std::optional<std::string>& where) {
  return HttpError("Refusing to follow a redirect from a secure address to an insecure one (" +
                       (where ? *where : std::string("?")) + ") for url: " + request.url,
                   status, HttpFailure::InsecureRedirect);
}

HttpError timed_out_error(const HttpRequest& request, long status) {
  return HttpError("Read timed out (no data for " + seconds_text(request.timeout_s) +
                       " s) for url: " + request.url,
                   status, HttpFailure::TimedOut);
}

HttpError stalled_error(const HttpRequest& request, long status) {
  return HttpError("Download stalled (less than " + seconds_text(request.stall_floor_bps) +
                       " bytes a second for " + seconds_text(request.stall_window_s) +
                       " s) for url: " + request.url,
                   status, HttpFailure::Stalled);
}

HttpError cancelled_error(long status) { return HttpError("Cancelled", status, HttpFailure::Cancelled); }

}  // namespace http_detail

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpResponse http_head(const std::string& url, double timeout_s) {
  HttpRequest r;
  r.method = "HEAD";
  r.url = url;
  r.timeout_s = timeout_s;
  return http_perform(r);
}

// The limit is tested before each piece is added, so a body of exactly `limit` bytes passes. The
// error thrown in the sink comes back through http_perform unchanged, with status 0 and kind
// Other, so it is not transient; `response` is then left untouched.
std::string http_fetch_text(const HttpRequest& request, HttpResponse* response, std::size_t limit) {
  std::string body;
  HttpResponse r = http_perform(request, [&](const char* d, std::size_t n) {
    if (body.size() + n > limit) throw HttpError("Reply too large: " + request.url);
    body.append(d, n);
  });
  if (response) *response = std::move(r);
  return body;
}

// For one path segment, not a whole address: "/" is encoded too. "a b/c" becomes "a%20b%2Fc".
std::string url_encode_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that UTF-8 bytes above 127 suit isalnum and give a table index of 0 to 15 when
  // shifted.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace vesk
