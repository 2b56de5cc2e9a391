#pragma once

// A small threaded HTTP/1.1 server on 127.0.0.1 for tests, with the faults a real network
// shows (missing lengths, cut-off bodies, stalls), and a fake of the model hub on top of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

struct ServerRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string query;  // what follows "?", as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t generated_size = -1;  // >= 0: the body is this many pattern bytes instead
  std::int64_t generated_from = 0;   // ... starting at this byte of the pattern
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
  std::int64_t body_bytes_sent() const { return sent_.load(); }  // over every reply so far

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopped(int ms);  // true when the server is stopping

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> sent_{0};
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
  // The listing gives a SHA-256 ("lfs") for the file; unset: for files of 10000 bytes or more.
  std::optional<bool> lfs = std::nullopt;
  bool wrong_digest = false;      // the listed SHA-256 is not the content's
  std::int64_t listed_size = -1;  // >= 0: the listing gives this size instead of the real one
  int failures = 0;               // the first this many GETs answer 500
  int resets = 0;                 // the first this many GETs close the line at reset_at
  double reset_at = 0.3;          // ... this fraction of the whole file
  int stalls = 0;                 // the first this many GETs stop at reset_at (or 1000 bytes on) and hold the line
  bool ignore_range = false;      // range requests get the whole file with 200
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
  // A new commit of the repository with the same files, which becomes its head; add() then
  // changes files of the new commit only. Returns the commit id.
  std::string new_revision(const std::string& repo);
  std::string revision(const std::string& repo);  // the head commit
  // The tree listing answers in pages of this many entries, linked by "next" headers.
  void set_page_size(std::size_t n);
  // The address that file redirects lead to: "" for a relative redirect, else a base address.
  void set_storage_base(const std::string& base);
  std::string endpoint() const { return server_.base_url(); }
  int gets(const std::string& repo, const std::string& path);   // GETs of the stored bytes
  int heads(const std::string& repo, const std::string& path);  // HEADs that reached the file
  // The start of every range request of the file, in order (0 for a request of the whole).
  std::vector<std::int64_t> starts(const std::string& repo, const std::string& path);
  std::int64_t body_bytes_sent() const { return server_.body_bytes_sent(); }

 private:
  ServerReply handle(const ServerRequest& r);
  std::string head_of(const std::string& repo);  // needs mu_
  std::string digest_of(const std::string& key, const HubFile& f);  // needs mu_

  std::mutex mu_;
  std::map<std::string, std::string> head_;                  // repo -> commit
  std::map<std::string, std::vector<std::string>> listing_;  // "repo@commit"
  std::map<std::string, HubFile> files_;                     // "repo@commit/path"
  std::map<std::string, std::string> digests_;               // "repo@commit/path"
  std::map<std::string, int> gets_, heads_;                  // "repo/path"
  std::map<std::string, std::vector<std::int64_t>> starts_;  // "repo/path"
  std::size_t page_size_ = 0;
  std::string storage_base_;
  int commits_ = 0;
  TestHttpServer server_;
};

}  // namespace vesk::test
