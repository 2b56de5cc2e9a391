#pragma once

// A small HTTP client on libcurl. Every request follows redirects, verifies TLS peers, and
// treats a final status outside 200..299 as a failure. The time-out bounds connecting and
// each wait for data, never the transfer as a whole.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Any failure of an exchange: no connection, a time-out, an error status, a broken transfer,
// or a failure of the body's consumer. what() is the text shown to the user.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& message, long status = 0)
      : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }  // the final status, 0 when none arrived

 private:
  long status_;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is (POST)
  double timeout_s = 30;             // connecting, and each wait for data
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// Largest piece of body handed to a consumer at once.
inline constexpr std::size_t kHttpChunk = 65536;

// Runs one exchange. Each piece of the body (at most kHttpChunk bytes) goes to `sink` as it
// arrives; the body of an error status never reaches it. A failure thrown by `sink` ends the
// transfer and is rethrown as it is. Throws HttpError for every failure of the exchange.
HttpResponse http_perform(const HttpRequest& request,
                          const std::function<void(const char*, std::size_t)>& sink = {});

// HEAD request; the headers of the final response.
HttpResponse http_head(const std::string& url, double timeout_s);

// Request whose whole body is wanted (small replies only).
std::string http_fetch_text(const HttpRequest& request, HttpResponse* response = nullptr);

// Percent-encodes everything outside the unreserved characters of URLs.
std::string url_encode_segment(const std::string& s);

}  // namespace vesk
