// The HTTP client on WinHTTP (Windows).
//
// WinHTTP runs asynchronously here: each step (send, receive the headers, ask for data, read)
// starts on the caller's thread, its completion comes through the status callback on one of
// WinHTTP's threads, and the caller waits for it in slices of a tenth of a second, so that the
// cancel flag, the time-out and the stall floor are looked at while nothing arrives. The sink
// and on_response run on the caller's thread. Redirects are followed here rather than by
// WinHTTP, so that each new address is checked before anything is sent to it. WinHTTP checks
// the certificate of every https server (nothing here turns that off).
#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/http_common.h"
#include "core/text.h"
#include "core/win32_error.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kSliceMs = 100;      // how often a waiting exchange looks at its flags
// How long a closed request may take to let go; under Wine a read under way holds on longer,
// and the completion outlives the wait (see Completion).
constexpr DWORD kCloseWaitMs = 200;
constexpr int kMaxRedirects = 10;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// What the status callback hands over for one request handle. It lives as long as the handle:
// the callback holds it until WinHTTP reports the handle closed, so a step still under way
// after the caller gave up (a cancel) never writes to freed memory.
struct Completion {
  std::mutex mu;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool done = false;
  DWORD what = 0;   // the status that completed the step
  DWORD bytes = 0;  // bytes available, or read
  DWORD error = 0;  // of WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD secure_failure = 0;
  std::string body;    // the request's body, which WinHTTP reads while sending
  std::string buffer;  // where WinHttpReadData writes
  ~Completion() {
    if (event) CloseHandle(event);
    if (closed) CloseHandle(closed);
  }
  void finish(DWORD status, DWORD n, DWORD err) {
    {
      std::lock_guard lock(mu);
      done = true;
      what = status;
      bytes = n;
      error = err;
    }
    SetEvent(event);
  }
};

using Holder = std::shared_ptr<Completion>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_len) {
  if (!context) return;  // the session and connection handles
  auto* holder = reinterpret_cast<Holder*>(context);
  Completion& c = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c.finish(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      c.finish(status, info ? *static_cast<const DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.finish(status, info_len, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c.finish(status, 0, info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(c.mu);
      c.secure_failure = info ? *static_cast<const DWORD*>(info) : 1;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(c.closed);
      delete holder;
      break;
    default:
      break;
  }
}

// An HINTERNET that is closed once.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One request handle and its completions.
struct Request {
  HINTERNET h = nullptr;
  Holder c = std::make_shared<Completion>();
  DWORD_PTR context = 0;  // what the callback gets: the share of `c` that it holds
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { close(); }
  // Ends whatever step is under way and waits a little for WinHTTP to let go of the handle.
  void close() {
    if (!h) return;
    WinHttpCloseHandle(h);
    h = nullptr;
    WaitForSingleObject(c->closed, kCloseWaitMs);
  }
};

// An address as WinHTTP takes it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query, without a fragment
};

std::string scheme_of(const std::string& url) {
  const auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
}

bool is_http_address(const std::string& url) {
  const std::string scheme = scheme_of(url);
  return (scheme == "http" || scheme == "https") && url.compare(scheme.size(), 3, "://") == 0;
}

Target crack(const std::string& url) {
  if (!is_http_address(url)) {
    throw HttpError("Protocol \"" + scheme_of(url) + "\" not supported (" + url + ")");
  }
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
    throw HttpError("Bad address: " + url);
  }
  Target t;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (parts.lpszUrlPath) t.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) t.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const auto hash = t.object.find(L'#');
  if (hash != std::wstring::npos) t.object.erase(hash);
  if (t.object.empty()) t.object = L"/";
  return t;
}

// A redirect's Location read against the address that sent it.
std::string resolve(const std::string& base, const std::string& location) {
  const std::wstring b = widen(base), l = widen(location);
  std::wstring out(2048, L'\0');
  DWORD n = static_cast<DWORD>(out.size());
  HRESULT hr = UrlCombineW(b.c_str(), l.c_str(), out.data(), &n, 0);
  if (hr == E_POINTER) {
    out.assign(n + 1, L'\0');
    n = static_cast<DWORD>(out.size());
    hr = UrlCombineW(b.c_str(), l.c_str(), out.data(), &n, 0);
  }
  if (FAILED(hr)) throw HttpError("Bad redirect address (" + location + ") for url: " + base);
  return narrow(out.data(), n);
}

bool is_connection_failure(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_TIMEOUT:
    // Wine's WinHTTP passes its sockets' own failures on.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Where the exchange is, for the words of a failure.
enum class Phase { Connecting, Waiting, Body };

// The watch over one exchange: the time-out since the last sign of life, the stall floor once
// the body flows, the cancel flag.
struct Watch {
  const HttpRequest& req;
  std::chrono::duration<double> idle_limit;
  Clock::time_point last_activity = Clock::now();
  bool body_started = false;
  Clock::time_point stall_start;
  unsigned long long bytes = 0, stall_bytes = 0;

  explicit Watch(const HttpRequest& r) : req(r), idle_limit(r.timeout_s) {}

  void body_begins() {
    body_started = true;
    stall_start = Clock::now();
  }

  // The failure that ends the exchange now, if any.
  std::optional<HttpFailure> verdict() {
    const auto now = Clock::now();
    if (req.cancel && req.cancel->load()) return HttpFailure::Cancelled;
    // Once the body flows, each window of stall_window_s must bring floor * window bytes.
    if (req.stall_floor_bps > 0 && req.stall_window_s > 0 && body_started) {
      const double window = std::chrono::duration<double>(now - stall_start).count();
      if (window >= req.stall_window_s) {
        if (static_cast<double>(bytes - stall_bytes) < req.stall_floor_bps * window) return HttpFailure::Stalled;
        stall_start = now;
        stall_bytes = bytes;
      }
    }
    if (now - last_activity > idle_limit) return HttpFailure::TimedOut;
    return std::nullopt;
  }
};

// One exchange across its redirects.
class Exchange {
 public:
  Exchange(const HttpRequest& req, const HttpSink& sink, const HttpHeadersSeen& on_response)
      : req_(req), sink_(sink), on_response_(on_response), watch_(req) {}

  HttpResponse run();

 private:
  [[noreturn]] void fail(DWORD error);
  [[noreturn]] void fail_now(HttpFailure kind);
  // Waits for the step just started on the request; the status it completed with.
  DWORD await();
  void start(BOOL started) {
    if (!started) fail(GetLastError());
  }
  void open(const Target& t);
  std::optional<std::string> query_text(DWORD what);
  void read_headers();
  void read_body();

  const HttpRequest& req_;
  const HttpSink& sink_;
  const HttpHeadersSeen& on_response_;
  Watch watch_;
  Handle session_;
  std::unique_ptr<Handle> connection_;
  std::unique_ptr<Request> request_;
  Phase phase_ = Phase::Connecting;
  std::string url_;  // the address of the current request
  std::string method_;
  std::vector<std::string> headers_;
  bool send_body_ = false;
  HttpResponse response_;
  std::string reason_;
};

void Exchange::fail(DWORD error) {
  if (error == WSAETIMEDOUT) error = ERROR_WINHTTP_TIMEOUT;  // Wine's word for a receive time-out
  const long status = response_.status;
  DWORD secure_failure = 0;
  if (request_) {
    std::lock_guard lock(request_->c->mu);
    secure_failure = request_->c->secure_failure;
  }
  request_.reset();
  if (error == ERROR_WINHTTP_TIMEOUT && phase_ != Phase::Connecting) throw http_detail::timed_out_error(req_, status);
  std::string msg = windows_error_text(error);
  if (error == ERROR_WINHTTP_TIMEOUT) msg = "Connection timed out: " + msg;
  if (secure_failure) msg += " (certificate check: flags " + std::to_string(secure_failure) + ")";
  if (phase_ == Phase::Body && is_connection_failure(error)) msg = "Incomplete transfer: " + msg;
  throw HttpError(msg + " (" + req_.url + ")", status,
                  is_connection_failure(error) && !secure_failure ? HttpFailure::Connection : HttpFailure::Other);
}

void Exchange::fail_now(HttpFailure kind) {
  const long status = response_.status;
  request_.reset();
  switch (kind) {
    case HttpFailure::Cancelled:
      throw http_detail::cancelled_error(status);
    case HttpFailure::Stalled:
      throw http_detail::stalled_error(req_, status);
    default:
      if (phase_ == Phase::Connecting) {
        throw HttpError("Connection timed out: no connection within the time-out (" + req_.url + ")", status,
                        HttpFailure::Connection);
      }
      throw http_detail::timed_out_error(req_, status);
  }
}

DWORD Exchange::await() {
  Completion& c = *request_->c;
  for (;;) {
    {
      std::unique_lock lock(c.mu);
      if (c.done) {
        c.done = false;
        const DWORD what = c.what, error = c.error;
        lock.unlock();
        watch_.last_activity = Clock::now();
        if (what == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) fail(error);
        return what;
      }
    }
    if (const auto kind = watch_.verdict()) fail_now(*kind);
    WaitForSingleObject(c.event, kSliceMs);
  }
}

void Exchange::open(const Target& t) {
  request_.reset();
  connection_ = std::make_unique<Handle>(WinHttpConnect(session_.h, t.host.c_str(), t.port, 0));
  if (!connection_->h) fail(GetLastError());
  const std::wstring verb = widen(method_);
  auto request = std::make_unique<Request>();
  request->h = WinHttpOpenRequest(connection_->h, verb.c_str(), t.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, t.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request->h) fail(GetLastError());
  // From here the callback owns a share of the completion, and gives it up when the handle closes.
  auto* holder = new Holder(request->c);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(request->h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD e = GetLastError();
    WinHttpCloseHandle(request->h);
    request->h = nullptr;
    delete holder;
    fail(e);
  }
  request->context = context;
  request_ = std::move(request);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  const long ms = std::lround(std::min(req_.timeout_s * 1000, double(INT_MAX)));
  const int timeout = static_cast<int>(std::max(1L, ms));
  if (!WinHttpSetOption(request_->h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(request_->h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies) ||
      !WinHttpSetTimeouts(request_->h, timeout, timeout, timeout, timeout)) {
    fail(GetLastError());
  }
}

std::optional<std::string> Exchange::query_text(DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request_->h, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_->h, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return narrow(text.data(), size / sizeof(wchar_t));
}

void Exchange::read_headers() {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request_->h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail(GetLastError());
  }
  response_.status = static_cast<long>(status);
  reason_ = trim_space(query_text(WINHTTP_QUERY_STATUS_TEXT).value_or(""));
  response_.headers.clear();
  const std::string raw = query_text(WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or("");
  size_t pos = raw.find("\r\n");  // past the status line
  while (pos != std::string::npos && pos < raw.size()) {
    pos += 2;
    const size_t end = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      response_.headers.emplace_back(trim_space(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
    }
    pos = end;
  }
}

void Exchange::read_body() {
  phase_ = Phase::Body;
  Completion& c = *request_->c;
  c.buffer.assign(kHttpChunk, '\0');
  unsigned long long received = 0;
  for (;;) {
    start(WinHttpQueryDataAvailable(request_->h, nullptr));
    await();
    DWORD available = c.bytes;
    if (available == 0) break;
    while (available > 0) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(available, kHttpChunk));
      start(WinHttpReadData(request_->h, c.buffer.data(), want, nullptr));
      await();
      const DWORD got = c.bytes;
      if (got == 0) break;
      available -= std::min(available, got);
      received += got;
      watch_.bytes = received;
      if (!watch_.body_started) {
        watch_.body_begins();  // the floor counts from the first byte of the body
        if (on_response_) on_response_(response_);
      }
      if (sink_) sink_(c.buffer.data(), got);
      if (const auto kind = watch_.verdict()) fail_now(*kind);
    }
  }
  // A body that ends before its announced length was cut off.
  const auto length = response_.header("Content-Length");
  if (length && !response_.header("Transfer-Encoding") && method_ != "HEAD") {
    char* end = nullptr;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    if (end != length->c_str() && received < announced) {
      request_.reset();
      throw HttpError("Incomplete transfer: " + std::to_string(announced - received) + " bytes missing (" +
                          req_.url + ")",
                      response_.status, HttpFailure::Connection);
    }
  }
}

HttpResponse Exchange::run() {
  const bool https_only = http_detail::https_only(req_);
  url_ = req_.url;
  method_ = req_.method;
  headers_ = req_.headers;
  send_body_ = method_ == "POST";
  Target target = crack(url_);
  const Target first = target;

  const std::wstring agent = widen("vesk/" VESK_VERSION);
  session_.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session_.h) {
    // Before Windows 8.1: the proxy that netsh sets.
    session_.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (!session_.h) fail(GetLastError());
  if (WinHttpSetStatusCallback(session_.h, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    fail(GetLastError());
  }

  for (int redirects = 0;; ++redirects) {
    phase_ = Phase::Connecting;
    response_ = HttpResponse{};
    open(target);
    std::wstring extra;
    for (const auto& h : headers_) extra += widen(h) + L"\r\n";
    Completion& c = *request_->c;
    c.body = send_body_ && req_.body ? *req_.body : std::string();
    const DWORD body_size = static_cast<DWORD>(c.body.size());
    watch_.last_activity = Clock::now();
    start(WinHttpSendRequest(request_->h, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                             extra.empty() ? 0 : static_cast<DWORD>(-1L),
                             body_size ? c.body.data() : WINHTTP_NO_REQUEST_DATA, body_size, body_size,
                             request_->context));
    await();
    phase_ = Phase::Waiting;
    start(WinHttpReceiveResponse(request_->h, nullptr));
    await();
    read_headers();
    const long status = response_.status;
    const auto location = response_.header("Location");
    const bool follows = status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
                         status == 308;
    if (follows && location) {
      if (redirects == kMaxRedirects) {
        request_.reset();
        throw HttpError("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed (" + req_.url + ")",
                        status);
      }
      const std::string next = resolve(url_, *location);
      if (https_only && lower(next).rfind("https://", 0) != 0) {
        request_.reset();
        throw http_detail::insecure_redirect_error(req_, status, location);
      }
      if (!is_http_address(next)) {
        request_.reset();
        throw HttpError("Protocol \"" + scheme_of(next) + "\" not supported (redirect to " + next + " from " +
                            req_.url + ")",
                        status);
      }
      // As browsers do, a POST answered with 301, 302 or 303 goes on as a GET without its body.
      if (method_ == "POST" && (status == 301 || status == 302 || status == 303)) {
        method_ = "GET";
        send_body_ = false;
      }
      target = crack(next);
      // Credentials go to the server they were meant for only.
      if (target.host != first.host || target.port != first.port || target.secure != first.secure) {
        std::erase_if(headers_, [](const std::string& h) {
          const std::string name = lower(trim_space(h.substr(0, h.find(':'))));
          return name == "authorization" || name == "cookie";
        });
      }
      url_ = next;
      continue;
    }
    if (status < 200 || status > 299) {
      request_.reset();  // the error's body is never read
      throw http_detail::status_error(req_, status, reason_);
    }
    if (method_ != "HEAD") read_body();
    request_.reset();
    if (!watch_.body_started && on_response_) on_response_(response_);
    return response_;
  }
}

}  // namespace

HttpResponse http_perform(const HttpRequest& request, const HttpSink& sink, const HttpHeadersSeen& on_response) {
  Exchange exchange(request, sink, on_response);
  return exchange.run();
}

}  // namespace vesk
