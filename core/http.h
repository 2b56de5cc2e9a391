#pragma once

// A small HTTP client on libcurl (Linux) or WinHTTP (Windows). Every request follows
// redirects, verifies TLS peers, and treats a final status outside 200..299 as a failure. The
// time-out bounds connecting and each wait for data, never the transfer as a whole.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// What kind of failure ended an exchange.
enum class HttpFailure {
  Other,            // refused scheme, bad address, local failure: trying again will not help
  Connection,       // no connection, reset, cut-off body
  TimedOut,         // no data for the time-out
  Stalled,          // data trickled below the request's floor
  ServerStatus,     // a 5xx status
  ClientStatus,     // any other status outside 200..299
  InsecureRedirect, // a redirect from https to another scheme
  Cancelled,        // the request's cancel flag was raised
};

// Any failure of an exchange: no connection, a time-out, an error status, a broken transfer,
// or a failure of the body's consumer. what() is the text shown to the user.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& message, long status = 0,
                     HttpFailure kind = HttpFailure::Other)
      : std::runtime_error(message), status_(status), kind_(kind) {}
  long status() const { return status_; }  // the final status, 0 when none arrived
  HttpFailure kind() const { return kind_; }
  // Whether the same request may well succeed a little later (a reset, a 5xx, a time-out, a
  // stall); 429 Too Many Requests counts as well.
  bool transient() const {
    return kind_ == HttpFailure::Connection || kind_ == HttpFailure::TimedOut ||
           kind_ == HttpFailure::Stalled || kind_ == HttpFailure::ServerStatus ||
           (kind_ == HttpFailure::ClientStatus && status_ == 429);
  }

 private:
  long status_;
  HttpFailure kind_;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is (POST)
  double timeout_s = 30;             // connecting, and each wait for data
  // A body slower than stall_floor_bps bytes a second over any stall_window_s seconds (counted
  // from its first byte) ends the exchange as stalled; 0 switches the check off.
  double stall_floor_bps = 0;
  double stall_window_s = 0;
  // Redirects may lead only to https addresses. Always so when `url` is an https address;
  // set it to hold a plain-http request (a local mirror) to the same rule.
  bool https_redirects_only = false;
  // Raised by another thread: the exchange ends within about a second as Cancelled.
  const std::atomic<bool>* cancel = nullptr;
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

using HttpSink = std::function<void(const char*, std::size_t)>;
using HttpHeadersSeen = std::function<void(const HttpResponse&)>;

// Runs one exchange. Each piece of the body (at most kHttpChunk bytes) goes to `sink` as it
// arrives; the body of an error status never reaches it. `on_response`, when given, sees the
// final response's status and headers once, before the first piece of its body (or at the
// end when it has none). A failure thrown by `sink` or `on_response` ends the transfer and is
// rethrown as it is. Throws HttpError for every failure of the exchange.
HttpResponse http_perform(const HttpRequest& request, const HttpSink& sink = {},
                          const HttpHeadersSeen& on_response = {});

// HEAD request; the headers of the final response.
HttpResponse http_head(const std::string& url, double timeout_s);

// Request whose whole body is wanted (replies up to `limit` bytes; a longer one fails).
std::string http_fetch_text(const HttpRequest& request, HttpResponse* response = nullptr,
                            std::size_t limit = 64u << 20);

// Percent-encodes everything outside the unreserved characters of URLs.
std::string url_encode_segment(const std::string& s);

}  // namespace vesk
