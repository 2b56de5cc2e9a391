// The HTTP client on WinHTTP against a server of the test's own on 127.0.0.1 (Winsock, a
// thread for each connection, a free port the system picks).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http.h"
#include "harness.h"

namespace {

// A request as the server parsed it. A header that comes twice keeps its last value.
struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Of the body, only this many bytes go out; then the server holds the connection open
  // without a word (hold) or closes it (cut). Content-Length still announces the whole body.
  size_t hold_at = std::string::npos;
  size_t cut_at = std::string::npos;
};

// Bytes that differ from place to place, so that a piece out of order shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the sequence by one letter every 251 bytes; without it the text would
  // repeat every 26 bytes and a piece moved by 26 would go unnoticed. Place 1 gives 'h', place 251
  // gives 'q' instead of 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string lower(std::string s) {
  // tolower takes values of unsigned char; a plain char above 127 could arrive as a negative
  // number.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One thread accepts connections and starts a worker for each, which serves a single request and
// closes. The handler runs on these workers, possibly several at once, so whatever it captures
// must outlive the server and bear concurrent calls.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    // Manual reset: once set, the event stays set, so all workers see the stop and not just the
    // first to look.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then tells which port it was. If any of these
    // steps fails, port_ stays 0.
    addr.sin_port = 0;
    int len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Closing the listener makes the blocked accept return, and once the acceptor
  // is joined no worker can be added. The event is closed last because workers still poll it.
  ~LoopbackServer() {
    SetEvent(stop_);
    closesocket(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // The threads are joined outside the lock: a worker needs mu_ to record its request, so
      // joining it while holding mu_ could wait forever.
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    CloseHandle(stop_);
    WSACleanup();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy, since workers may still add to the list. A request is recorded before its
  // answer is sent, so a client that has its answer finds its request here.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;  // closed by the destructor
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, s] { serve(s); });
    }
  }

  // Waits up to `ms` for the stop, or for the peer to close: true when the server stops.
  bool stopping(SOCKET s, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return true;
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(s, &fds);
      // 20 ms for each round, so a stop is noticed soon although select does not watch the event.
      timeval tv{0, 20000};
      if (select(0, &fds, nullptr, nullptr, &tv) == 1) {
        // A byte that does arrive is read and dropped, or select would report the socket as ready
        // again at once.
        char c;
        if (recv(s, &c, 1, 0) <= 0) return true;  // the client has gone
      }
    }
    // The time ran out with neither a stop nor a close. The callers ignore the result; they need
    // only the wait.
    return false;
  }

  // send may take fewer bytes than it was offered, so the rest is offered again. The 1 MiB limit
  // keeps the length within an int. With n = 0 nothing is sent and the result is true.
  static bool send_all(SOCKET s, const char* d, size_t n) {
    while (n > 0) {
      const int sent = send(s, d, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
      if (sent <= 0) return false;
      d += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  void serve(SOCKET s) {
    std::string in;
    char buf[4096];
    size_t head_end;
    // Searches the whole input after every read, because the blank line that ends the head may be
    // split between two reads.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const int n = recv(s, buf, sizeof buf, 0);
      // The client closed before its head was complete: nothing is recorded or answered.
      if (n <= 0) {
        closesocket(s);
        return;
      }
      in.append(buf, n);
    }
    SeenRequest r;
    const std::string head = in.substr(0, head_end);
    const size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /big HTTP/1.1" the spaces are at 3 and 8, so the method is the first 3 characters
    // and the path the 4 from place 4 on.
    const size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // `pos` stands on the line end before a header, and the += 2 steps over it. The last header
    // has no line end after it, so `end` becomes npos and stops the loop. A head without headers
    // skips the loop.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      pos += 2;
      const size_t end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end;
    }
    // The reads above may have taken in the start of the body along with the head; the 4 skips the
    // blank line's bytes.
    r.body = in.substr(head_end + 4);
    // A request without Content-Length counts as having no body. The count check comes first
    // because operator[] would add an empty header to the record.
    const size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (r.body.size() < length) {
      const int n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, n);
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    // Called without the lock, so a slow handler does not keep other connections from recording
    // their requests.
    const Reply reply = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Announces the full body even when less is sent, which is how a client can tell a transfer
    // that broke off from a complete one.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    const bool body = r.method != "HEAD";
    // An unset limit is npos, the largest size_t, so it never wins the minimum: "/trickle" gives
    // min(100000, 1000, npos) = 1000. HEAD gets the headers alone.
    const size_t sent = body ? std::min({reply.body.size(), reply.hold_at, reply.cut_at}) : 0;
    if (send_all(s, out.data(), out.size()) && send_all(s, reply.body.data(), sent)) {
      if (body && reply.hold_at != std::string::npos) {
        stopping(s, 60000);
      } else if (body && reply.cut_at == std::string::npos) {
        // Ends the sending side but keeps the socket open. Closing at once could reset the
        // connection and lose data the client has not read yet. A body with cut_at skips this and
        // is closed directly.
        shutdown(s, SD_SEND);
        stopping(s, 2000);  // until the client has read everything and closed
      }
    }
    closesocket(s);
  }

  Handler handler_;
  HANDLE stop_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread acceptor_;
  // Guards workers_ and seen_, which the acceptor, the workers and the test thread share.
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// The answers of the server that most cases share.
Reply answer(const SeenRequest& r) {
  // Starts as 200 OK with an empty body and no limits; the branches change only what differs.
  Reply reply;
  const std::string p = r.path;
  if (p == "/big") {
    reply.body = pattern(200000);
  } else if (p == "/missing") {
    reply.status = 404;
    reply.reason = "Not Found";
    reply.body = "no such thing";
  } else if (p == "/busy") {
    reply.status = 503;
    reply.reason = "Service Unavailable";
    reply.body = "later";
  } else if (p == "/slow-down") {
    reply.status = 429;
    reply.reason = "Too Many Requests";
    reply.body = "slow down";
  } else if (p == "/hop1" || p == "/hop2") {
    reply.status = 302;
    reply.reason = "Found";
    // X-Step names the stage that answered, so a test can tell whether the headers it got are
    // those of a redirect or of the end.
    reply.headers = {{"Location", p == "/hop1" ? "/hop2" : "/end"}, {"X-Step", p}};
  } else if (p == "/end") {
    reply.headers = {{"X-Step", "last"}};
    reply.body = "arrived";
  } else if (p == "/to-http") {
    reply.status = 302;
    reply.reason = "Found";
    reply.headers = {{"Location", "http://127.0.0.1:1/end"}};
  } else if (p == "/silent") {
    reply.body = pattern(100000);
    // The headers go out and not one byte of the body, so the client has a status of 200 and then
    // waits.
    reply.hold_at = 0;
  } else if (p == "/trickle") {
    reply.body = pattern(100000);
    reply.hold_at = 1000;
  } else if (p == "/cut") {
    reply.body = pattern(100000);
    reply.cut_at = 1000;
  } else if (p == "/echo") {
    // Type and method travel back in headers because the body is returned unchanged.
    reply.headers = {{"X-Type", r.headers.count("content-type") ? r.headers.at("content-type") : ""},
                     {"X-Method", r.method}};
    reply.body = r.body;
  } else if (p == "/file") {
    const std::string whole = pattern(100);
    const std::string range = r.headers.count("range") ? r.headers.at("range") : "";
    // This one range is understood; any other gets the whole text with 200. Bytes 10 to 99, both
    // included, are 90 of the 100.
    if (range == "bytes=10-") {
      reply.status = 206;
      reply.reason = "Partial Content";
      reply.headers = {{"Content-Range", "bytes 10-99/100"}};
      reply.body = whole.substr(10);
    } else {
      reply.body = whole;
    }
  } else {
    reply.status = 404;
    reply.reason = "Not Found";
  }
  return reply;
}

// A port where nobody listens: one the system gave a server that has ended.
int closed_port() {
  LoopbackServer gone(answer);
  // The port number is copied before `gone` is destroyed, so the listener is closed by the time
  // the caller has it.
  return gone.port();
}

}  // namespace

WIN32_TEST(http_body_arrives_in_pieces_after_the_headers) {
  LoopbackServer server(answer);
  REQUIRE(server.port() != 0);
  vesk::HttpRequest r;
  r.url = server.url("/big");
  std::string body, order;
  size_t largest = 0, pieces = 0;
  const vesk::HttpResponse response = vesk::http_perform(
      r,
      [&](const char* d, size_t n) {
        // Written for the first piece only, so the expected order is the same however many pieces
        // arrive. A late or repeated call of the header callback would change the text.
        if (pieces++ == 0) order += "body ";
        body.append(d, n);
        largest = std::max(largest, n);
      },
      [&](const vesk::HttpResponse& h) { order += "headers " + std::to_string(h.status) + " "; });
  CHECK_MSG(order == "headers 200 body ", order);
  CHECK(response.status == 200);
  CHECK(response.header("content-length") == "200000");
  CHECK(body == pattern(200000));
  CHECK_MSG(largest <= vesk::kHttpChunk, largest);
}

WIN32_TEST(http_redirects_are_followed_to_the_final_answer) {
  LoopbackServer server(answer);
  vesk::HttpRequest r;
  r.url = server.url("/hop1");
  vesk::HttpResponse response;
  CHECK(vesk::http_fetch_text(r, &response) == "arrived");
  CHECK(response.status == 200);
  // The other spelling shows that the lookup ignores case, and "last" that the final answer's
  // headers are returned, not those of a hop.
  CHECK(response.header("X-STEP") == "last");
  const vesk::HttpResponse head = vesk::http_head(server.url("/hop1"), 5);
  CHECK(head.status == 200);
  CHECK(head.header("x-step") == "last");
  // The length of "arrived": the server announces it although a HEAD answer has no body.
  CHECK(head.header("Content-Length") == "7");
  std::vector<std::string> paths;
  for (const auto& s : server.seen()) paths.push_back(s.method + " " + s.path);
  CHECK(paths == (std::vector<std::string>{"GET /hop1", "GET /hop2", "GET /end", "HEAD /hop1", "HEAD /hop2",
                                           "HEAD /end"}));

  // Credentials go along to the same server, never to another one (another port is another
  // server).
  LoopbackServer other(answer);
  // The handler refers to `other`, which is declared first and so destroyed last, after this
  // server has joined its workers.
  LoopbackServer origin([&](const SeenRequest& r) {
    if (r.path != "/elsewhere") return answer(r);
    Reply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.headers = {{"Location", other.url("/end")}};
    return reply;
  });
  // "/hop2" leads to "/end" on the same server, "/elsewhere" to "/end" on the other one.
  for (const char* start : {"/hop2", "/elsewhere"}) {
    vesk::HttpRequest with;
    with.url = origin.url(start);
    with.headers = {"Authorization: Bearer secret", "X-Kept: yes"};
    CHECK_MSG(vesk::http_fetch_text(with) == "arrived", start);
  }
  const struct {
    const char* label;
    std::vector<SeenRequest> seen;
    std::vector<std::string> paths;  // each with whether it saw the credentials
  } servers[] = {{"origin", origin.seen(), {"/hop2 yes", "/end yes", "/elsewhere yes"}},
                 {"other", other.seen(), {"/end no"}}};
  for (const auto& s : servers) {
    std::vector<std::string> paths;
    for (const auto& r : s.seen) {
      paths.push_back(r.path + (r.headers.count("authorization") ? " yes" : " no"));
      // A header that is no credential must arrive everywhere, also after the change of server.
      CHECK_MSG(r.headers.count("x-kept"), s.label << " " << r.path);
    }
    CHECK_MSG(paths == s.paths, s.label);
  }
}

WIN32_TEST(http_post_and_range_requests_reach_the_server) {
  LoopbackServer server(answer);
  vesk::HttpRequest post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.headers = {"Content-Type: application/json"};
  // The explicit length of 10 takes in the zero byte and the 'x' behind the 8 characters of JSON.
  // A body handled as a C string would come back without them.
  post.body = std::string("{\"a\": 1}\0x", 10);
  vesk::HttpResponse response;
  CHECK(vesk::http_fetch_text(post, &response) == *post.body);
  CHECK(response.header("X-Type") == "application/json");
  CHECK(response.header("X-Method") == "POST");

  // A download goes on from where it stopped.
  vesk::HttpRequest get;
  get.url = server.url("/file");
  get.headers = {"Range: bytes=10-"};
  std::string seen_range;
  std::string body;
  const vesk::HttpResponse partial = vesk::http_perform(
      get, [&](const char* d, size_t n) { body.append(d, n); },
      [&](const vesk::HttpResponse& h) { seen_range = h.header("Content-Range").value_or(""); });
  CHECK(partial.status == 206);
  CHECK_MSG(seen_range == "bytes 10-99/100", seen_range);
  CHECK(body == pattern(100).substr(10));
  const auto requests = server.seen();
  // The entries are read by index next: 0 is the POST, 1 the GET with the range.
  REQUIRE(requests.size() == 2);
  CHECK(requests[1].headers.count("range") && requests[1].headers.at("range") == "bytes=10-");
}

// The kind of each failure decides whether a download tries again.
WIN32_TEST(http_failures_have_their_kind) {
  LoopbackServer server(answer);
  std::atomic<bool> cancel{false};
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  const struct {
    const char* label;
    std::string url;
    // Changes the request after the common settings; an empty function leaves them as they are.
    std::function<void(vesk::HttpRequest&)> tune;
    vesk::HttpFailure kind;
    // 0 when no answer came at all, 200 when the headers arrived and the failure came later, in
    // the body.
    long status;
    // Not to be derived from the kind alone: 404 and 429 are both ClientStatus, yet only 429 is
    // transient.
    bool transient;
    const char* message_part;
  } cases[] = {
      {"client status", server.url("/missing"), {}, vesk::HttpFailure::ClientStatus, 404, false,
       "404 Client Error: Not Found for url: "},
      {"server status", server.url("/busy"), {}, vesk::HttpFailure::ServerStatus, 503, true,
       "503 Server Error: Service Unavailable"},
      {"too many requests", server.url("/slow-down"), {}, vesk::HttpFailure::ClientStatus, 429, true,
       "429 Client Error"},
      {"redirect to plain http", server.url("/to-http"),
       [](vesk::HttpRequest& r) { r.https_redirects_only = true; }, vesk::HttpFailure::InsecureRedirect, 302,
       false, "Refusing to follow a redirect from a secure address to an insecure one (http://127.0.0.1:1/end)"},
      {"headers, then nothing", server.url("/silent"), [](vesk::HttpRequest& r) { r.timeout_s = 0.5; },
       vesk::HttpFailure::TimedOut, 200, true, "Read timed out (no data for 0.5 s)"},
      {"below the floor", server.url("/trickle"),
       [](vesk::HttpRequest& r) {
         // "/trickle" sends 1000 bytes and then nothing, so the rate soon drops below 1024 bytes a
         // second, long before the 20 s timeout set below.
         r.stall_floor_bps = 1024;
         r.stall_window_s = 0.5;
       },
       vesk::HttpFailure::Stalled, 200, true, "Download stalled (less than 1024 bytes a second for 0.5 s)"},
      {"cut-off body", server.url("/cut"), {}, vesk::HttpFailure::Connection, 200, true, "Incomplete transfer"},
      {"connection refused", refused, {}, vesk::HttpFailure::Connection, 0, true, "127.0.0.1"},
      {"cancelled mid-body", server.url("/trickle"), [&](vesk::HttpRequest& r) { r.cancel = &cancel; },
       vesk::HttpFailure::Cancelled, 200, false, "Cancelled"},
      {"not an http address", "file:///C:/windows/win.ini", {}, vesk::HttpFailure::Other, 0, false, "file"},
  };
  for (const auto& c : cases) {
    vesk::HttpRequest r;
    r.url = c.url;
    // Set before `tune` runs, so that the "/silent" case can shorten it to 0.5 s.
    r.timeout_s = 20;
    if (c.tune) c.tune(r);
    // Any case that receives a piece raises the flag, not just the cancelled one, so it must be
    // lowered before the next request.
    cancel = false;
    std::string body;
    // A while after the first piece, while the client waits for more, the flag goes up (only
    // the case that hands it over reads it).
    std::thread raiser;
    try {
      vesk::http_perform(r, [&](const char* d, size_t n) {
        body.append(d, n);
        // Started on the first piece only: assigning to a thread that is still joinable would end
        // the program.
        if (!raiser.joinable()) raiser = std::thread([&] {
            Sleep(300);
            cancel = true;
          });
      });
      CHECK_MSG(false, c.label << ": no failure");
    } catch (const vesk::HttpError& e) {
      CHECK_MSG(e.kind() == c.kind, c.label << ": kind " << static_cast<int>(e.kind()) << ", " << e.what());
      CHECK_MSG(e.status() == c.status, c.label << ": status " << e.status());
      CHECK_MSG(e.transient() == c.transient, c.label);
      CHECK_MSG(std::string(e.what()).find(c.message_part) != std::string::npos, c.label << ": " << e.what());
    }
    // Joined before the round ends, because destroying a joinable thread ends the program and a
    // late raiser would cancel the next case's request.
    if (raiser.joinable()) raiser.join();
    // An error's body never reaches the consumer; a redirect's target is never read.
    if (c.status != 200) CHECK_MSG(body.empty(), c.label << ": " << body);
  }
  // Without the rule the redirect to plain http is followed (and finds nobody on port 1).
  vesk::HttpRequest r;
  r.url = server.url("/to-http");
  try {
    vesk::http_perform(r);
    CHECK_MSG(false, "no failure");
  } catch (const vesk::HttpError& e) {
    // A Connection failure instead of InsecureRedirect shows that the redirect was followed.
    CHECK_MSG(e.kind() == vesk::HttpFailure::Connection, e.what());
  }
}

WIN32_TEST(http_consumer_failures_come_back_as_they_are) {
  LoopbackServer server(answer);
  // Not derived from std::exception, so the client has to let a type it knows nothing about
  // through unchanged.
  struct Stop {
    int where;
  };
  const struct {
    const char* label;
    bool in_headers;
  } cases[] = {{"sink", false}, {"on_response", true}};
  for (const auto& c : cases) {
    vesk::HttpRequest r;
    r.url = server.url("/big");
    size_t pieces = 0;
    try {
      vesk::http_perform(
          r,
          [&](const char*, size_t) {
            ++pieces;
            throw Stop{1};
          },
          [&](const vesk::HttpResponse&) {
            if (c.in_headers) throw Stop{2};
          });
      CHECK_MSG(false, c.label << ": no failure");
    } catch (const Stop& s) {
      // The number tells which callback threw: 1 is the sink, 2 the header callback.
      CHECK_MSG(s.where == (c.in_headers ? 2 : 1), c.label);
    } catch (const std::exception& e) {
      CHECK_MSG(false, c.label << ": " << e.what());
    }
    // A throw in the header callback must keep the sink from being called at all; a throw in the
    // sink must be its last call.
    CHECK_MSG(pieces == (c.in_headers ? 0u : 1u), c.label << ": " << pieces);
  }
  // The limit of a whole-text fetch.
  vesk::HttpRequest r;
  r.url = server.url("/big");
  bool refused = false;
  try {
    // One byte below the 200000 of the body. The fetch further down, with exactly 200000, must
    // pass, so the limit itself is still allowed.
    vesk::http_fetch_text(r, nullptr, 199999);
  } catch (const vesk::HttpError& e) {
    refused = std::string(e.what()).find("Reply too large") != std::string::npos;
  }
  CHECK(refused);
  CHECK(vesk::http_fetch_text(r, nullptr, 200000).size() == 200000);
  // A slash is encoded too, since the text is a single segment; the space becomes %20, "~" stays,
  // and the two UTF-8 bytes of the accented letter are encoded one by one.
  CHECK(vesk::url_encode_segment("sub dir/x+y~\xC3\xA9.bin") == "sub%20dir%2Fx%2By~%C3%A9.bin");
}
