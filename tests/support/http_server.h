#pragma once

// A small threaded HTTP/1.1 server on 127.0.0.1 for tests, with the faults a real network
// shows (missing lengths, cut-off bodies, stalls), and a fake of the model hub on top of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

struct ServerRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t generated_size = -1;  // >= 0: the body is this many pattern bytes instead
  bool content_length = true;        // send a Content-Length header
  std::int64_t cut_at = -1;          // close the connection after this many body bytes
  std::int64_t stall_at = -1;        // stop sending after this many body bytes, hold the line
  int pause_ms_per_chunk = 0;        // pause after each 64 KiB of body
};

// Byte i of a generated body.
inline char pattern_byte(std::int64_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }
std::string pattern_bytes(std::int64_t n);

class TestHttpServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;
  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();  // releases stalled connections and joins every thread
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopped(int ms);  // true when the server is stopping

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// One file of a fake hub repository, with its faults.
struct HubFile {
  std::string content;
  std::int64_t size = -1;     // >= 0: generated content of this size instead
  bool no_length = false;     // served without Content-Length
  bool head_fails = false;    // HEAD on the file answers 503
  bool get_fails = false;     // GET answers 500
  bool stall = false;         // GET stops halfway and holds the line
  bool truncated = false;     // GET declares the full length, sends half, closes
  int pause_ms_per_chunk = 0; // slows the transfer down
  std::string bytes() const { return size >= 0 ? pattern_bytes(size) : content; }
  std::int64_t length() const { return size >= 0 ? size : static_cast<std::int64_t>(content.size()); }
};

// Imitates the hub's routes: "/api/models/{repo}" lists `siblings[].rfilename`;
// "/{repo}/resolve/main/{path}" answers with a 302 to "/cdn/{repo}/{path}", which serves the
// bytes, as the real hub sends large files to its storage.
class FakeHub {
 public:
  FakeHub();
  void add(const std::string& repo, const std::string& path, HubFile file);
  // Replaces the listing of a repository (e.g. with a path that leaves the folder).
  void set_listing(const std::string& repo, std::vector<std::string> paths);
  std::string endpoint() const { return server_.base_url(); }
  int gets(const std::string& repo, const std::string& path);   // GETs of the stored bytes
  int heads(const std::string& repo, const std::string& path);  // HEADs that reached the file

 private:
  ServerReply handle(const ServerRequest& r);

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> listing_;
  std::map<std::string, HubFile> files_;  // "repo/path"
  std::map<std::string, int> gets_, heads_;
  TestHttpServer server_;
};

}  // namespace vesk::test
