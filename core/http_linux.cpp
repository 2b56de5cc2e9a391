// The HTTP client on libcurl (Linux).
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

#include "core/http_common.h"
#include "core/text.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Eight times kHttpChunk, so one full buffer reaches the sink in up to eight pieces.
constexpr long kReceiveBuffer = 512L * 1024;

// call_once makes threads that start their first requests together wait until libcurl is set up.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with libcurl's callbacks during one exchange.
struct Exchange {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  const HttpHeadersSeen* on_response = nullptr;
  // Set at the first body byte of a 2xx response; it keeps on_response to one call and arms the
  // stall check.
  bool response_seen = false;
  HttpResponse response;
  std::string reason;  // reason phrase of the latest status line
  // What the sink or on_response threw, kept here until libcurl has returned.
  std::exception_ptr sink_failure;
  bool bad_status = false;
  bool timed_out = false;
  bool stalled = false;
  bool cancelled = false;
  Clock::time_point last_activity;
  Clock::time_point stall_start;
  // The download count at the start of the current stall window.
  curl_off_t stall_bytes = 0;
  curl_off_t last_down = 0, last_up = 0;
  std::chrono::duration<double> idle_limit{};
};

// Gets one header line per call, status lines included. Returning anything but the full size would
// make libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string line(data, size * n);
  ex->last_activity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (a redirect's target, or a final answer after 100 Continue).
    ex->response.headers.clear();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". A
    // status line without one gives an empty reason.
    ex->reason = sp2 == std::string::npos ? std::string() : trim_space(line.substr(sp2 + 1));
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    ex->response.headers.emplace_back(trim_space(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
  }
  return size * n;
}

// Runs inside curl_easy_perform. To stop the transfer it notes the cause in the Exchange and
// returns an error; http_perform turns that note into the exception.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->last_activity = Clock::now();
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  // Stops at the first piece of an error body, before the sink or on_response sees it.
  if (status < 200 || status > 299) {
    ex->bad_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    if (!ex->response_seen) {
      ex->response_seen = true;
      ex->response.status = status;
      ex->stall_start = Clock::now();  // the speed floor counts from the first byte of the body
      if (ex->on_response && *ex->on_response) (*ex->on_response)(ex->response);
    }
    if (!ex->sink || !*ex->sink) return len;
    // 150000 bytes go out as 65536, 65536 and 18928.
    for (size_t off = 0; off < len; off += kHttpChunk) {
      (*ex->sink)(data + off, std::min(kHttpChunk, len - off));
    }
  } catch (...) {
    // An exception must not unwind through libcurl's C code, so it is stored and rethrown by
    // http_perform.
    ex->sink_failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Called often while data flows and about once a second when nothing happens: ends the
// exchange once no byte has moved for longer than the time-out.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  const HttpRequest& req = *ex->request;
  // Looked at before the other checks, so a cancel wins over a stall or time-out found in the same
  // call. A non-zero return aborts the transfer.
  if (req.cancel && req.cancel->load()) {
    ex->cancelled = true;
    return 1;
  }
  // The stall check: once the body flows, each window of stall_window_s must bring at least
  // floor * window bytes. Before that, the time-out rules.
  if (req.stall_floor_bps > 0 && req.stall_window_s > 0 && ex->response_seen) {
    const double window = std::chrono::duration<double>(now - ex->stall_start).count();
    if (window >= req.stall_window_s) {
      // Measured against the time that really passed, as calls come irregularly: with a floor of
      // 1000 and a window of 10 s, a call after 10.5 s expects 10500 bytes.
      if (static_cast<double>(dlnow - ex->stall_bytes) < req.stall_floor_bps * window) {
        ex->stalled = true;
        return 1;
      }
      ex->stall_start = now;
      ex->stall_bytes = dlnow;
    }
  }
  // Any change counts as life, uploads included, and also a counter that falls back.
  if (dlnow != ex->last_down || ulnow != ex->last_up) {
    ex->last_down = dlnow;
    ex->last_up = ulnow;
    ex->last_activity = now;
    return 0;
  }
  if (now - ex->last_activity > ex->idle_limit) {
    ex->timed_out = true;
    return 1;
  }
  return 0;
}

// Owns the handle and the header list. libcurl does not copy the list, so it has to last until the
// transfer is over.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Failures that HttpError::transient() lets a caller retry. Codes not listed, such as a failed
// certificate check, become Other.
bool is_connection_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Sets up one handle, runs the transfer, then turns libcurl's result and the callbacks' notes into
// a response or one exception. `ex` holds pointers to the arguments, so the callbacks work on the
// caller's own objects and on the caller's thread.
HttpResponse http_perform(const HttpRequest& req, const HttpSink& sink,
                          const HttpHeadersSeen& on_response) {
  // Must come before CurlHandle, whose initializer already calls curl_easy_init.
  global_init();
  CurlHandle c;
  if (!c.h) throw HttpError("Cannot start an HTTP request");
  Exchange ex;
  ex.curl = c.h;
  ex.request = &req;
  ex.sink = &sink;
  ex.on_response = &on_response;
  ex.idle_limit = std::chrono::duration<double>(req.timeout_s);
  ex.last_activity = Clock::now();
  ex.stall_start = ex.last_activity;
  const bool https_only = http_detail::https_only(req);
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = c.h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // With "https" alone, a redirect to http ends in CURLE_UNSUPPORTED_PROTOCOL, which is recognised
  // after the transfer.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vesk/" VESK_VERSION);
  // A large receive buffer means few reads from the socket per megabyte; on_body still hands
  // the body on in pieces of at most kHttpChunk bytes.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // At least 1, because libcurl takes 0 as its own default: 0.0004 s rounds to 0 ms and becomes 1.
  const long timeout_ms = std::max(1L, std::lround(req.timeout_s * 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Progress calls are off by default; without this line cancel, stall and time-out checks would
  // not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  for (const auto& hd : req.headers) c.headers = curl_slist_append(c.headers, hd.c_str());
  if (c.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // libcurl reads the body during the transfer: it must outlive curl_easy_perform.
    static const std::string empty;
    const std::string& body = req.body ? *req.body : empty;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain null bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // The order of these checks matters: a stop by a callback also leaves a general error in rc, so
  // the noted causes are looked at before rc is reported.
  if (ex.sink_failure) std::rethrow_exception(ex.sink_failure);
  const long status = ex.response.status;
  if (ex.cancelled) throw http_detail::cancelled_error(status);
  // The status is still that of the redirect itself, since its target was never asked.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && https_only && status >= 300 && status <= 399) {
    throw http_detail::insecure_redirect_error(req, status, ex.response.header("Location"));
  }
  const bool status_ok = status >= 200 && status <= 299;
  // The second half catches error replies without a body, such as those to HEAD, for which on_body
  // never ran.
  if (ex.bad_status || (rc == CURLE_OK && !status_ok)) {
    throw http_detail::status_error(req, status, ex.reason);
  }
  if (ex.timed_out) {
    throw http_detail::timed_out_error(req, status);
  }
  if (ex.stalled) {
    throw http_detail::stalled_error(req, status);
  }
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_PARTIAL_FILE) msg = "Incomplete transfer: " + msg;
    // "onnect" matches both "Connection" and "connect" in libcurl's message.
    if (rc == CURLE_OPERATION_TIMEDOUT && msg.find("onnect") != std::string::npos) {
      msg = "Connection timed out: " + msg;
    }
    throw HttpError(msg + " (" + req.url + ")", status,
                    is_connection_failure(rc) ? HttpFailure::Connection : HttpFailure::Other);
  }
  // A 2xx reply without a body, as after HEAD, never reached on_body, so on_response gets its one
  // call here.
  if (!ex.response_seen && on_response) {
    ex.response_seen = true;
    on_response(ex.response);
  }
  return ex.response;
}

}  // namespace vesk
