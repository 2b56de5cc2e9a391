/*
 * Answers HTTP requests on the loopback interface, with replies that can be slow, cut off or
 * stalled on purpose. One thread accepts connections and gives each its own thread, which reads
 * one request, asks the handler for a reply, sends it and closes. FakeHub is such a handler: it
 * serves model listings, redirects file requests to a storage route and plays the faults planned
 * for each file. Its data is keyed by repository and commit under one mutex, held while a reply is
 * built but not while it is sent.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "core/json_text.h"
#include "core/sha256.h"

namespace vesk::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes "a%20b" to "a b". A percent sign without two hex digits after it is kept as it is, and
// so is a plus sign.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// send may take only part of the data, so this goes on from where it stopped; false means that the
// connection failed.
bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a client that hung up into an error return, where SIGPIPE would end the
    // test process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string pattern_bytes(std::int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = pattern_byte(i);
  return s;
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // finds out which.
  addr.sin_port = 0;
  // The destructor does not run when the constructor throws, so the socket is closed here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a thread about to sleep in wait_stopped cannot miss the
    // notification.
    stopping_ = true;
  }
  cv_.notify_all();
  // The acceptor goes first: once it has ended, no more threads are added to threads_.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are joined without the mutex, which they may need in wait_stopped to see the
    // stop.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string TestHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Sleeps for up to ms milliseconds and returns true as soon as the server is stopping, false if
// the time ran out.
bool TestHttpServer::wait_stopped(int ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TestHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void TestHttpServer::serve(int fd) {
  // Read the request head and body.
  std::string in;
  char buf[8192];
  size_t head_end;
  // The head may come in several pieces, and the last one may already hold the start of the body.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return;
    in.append(buf, static_cast<size_t>(r));
  }
  ServerRequest req;
  const std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query is split off before the path is decoded, so an encoded question mark stays in the
  // path. "/a%20b?x=1" gives path "/a b" and query "x=1".
  if (const auto q = target.find('?'); q != std::string::npos) req.query = target.substr(q + 1);
  target = target.substr(0, target.find('?'));
  req.path = percent_decode(target);
  // A request without headers has no line break left in its head, and the loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      // Names are stored in lower case because HTTP ignores their case; a repeated header replaces
      // the earlier one.
      req.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  req.body = in.substr(head_end + 4);
  // Without a Content-Length the body is just what arrived along with the head.
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const size_t want = std::stoul(it->second);
    while (req.body.size() < want) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      req.body.append(buf, static_cast<size_t>(r));
    }
  }

  // This runs on the connection's own thread, so calls can overlap and a handler has to lock the
  // state it shares.
  const ServerReply reply = handler_(req);
  const std::int64_t length = reply.generated_size >= 0
                                  ? reply.generated_size
                                  : static_cast<std::int64_t>(reply.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // The full length is announced even if the body will be cut or stalled; that is how a client can
  // tell that bytes are missing.
  if (reply.content_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  if (req.method == "HEAD") return;

  // A negative cut or stall point means none. With a length of 10000 and a cut at 5000, half the
  // body is sent and the connection then closes.
  std::int64_t limit = length;
  if (reply.cut_at >= 0) limit = std::min(limit, reply.cut_at);
  if (reply.stall_at >= 0) limit = std::min(limit, reply.stall_at);
  const int chunk = 65536;
  std::string block;
  for (std::int64_t off = 0; off < limit && !stopping_; off += chunk) {
    const std::int64_t n = std::min<std::int64_t>(chunk, limit - off);
    if (reply.generated_size >= 0) {
      // The pattern repeats every 256 bytes and every chunk starts at a multiple of 65536
      // after the first byte.
      if (block.empty()) {
        block.resize(chunk);
        for (int i = 0; i < chunk; ++i) block[static_cast<size_t>(i)] = pattern_byte(reply.generated_from + i);
      }
      if (!send_all(fd, block.data(), static_cast<size_t>(n))) return;
    } else if (!send_all(fd, reply.body.data() + off, static_cast<size_t>(n))) {
      return;
    }
    // Counts body bytes only, after the whole chunk has been handed over.
    sent_ += n;
    if (reply.pause_ms_per_chunk > 0 && wait_stopped(reply.pause_ms_per_chunk)) return;
  }
  // Keeps the connection open and silent until the server stops, so the client has to give up by
  // itself.
  if (reply.stall_at >= 0) {
    while (!wait_stopped(1000)) {
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// ---- fake hub ------------------------------------------------------------------------------

FakeHub::FakeHub() : server_([this](const ServerRequest& r) { return handle(r); }) {}

// Gives the repository a commit on first use. Callers hold mu_. The counter goes into the hash, so
// a repository whose head was erased gets a different id.
std::string FakeHub::head_of(const std::string& repo) {
  auto it = head_.find(repo);
  if (it != head_.end()) return it->second;
  // A commit id of 40 hex digits, different for each repository and commit.
  const std::string id = sha256_hex(repo + "#" + std::to_string(++commits_)).substr(0, 40);
  head_[repo] = id;
  return id;
}

void FakeHub::add(const std::string& repo, const std::string& path, HubFile file) {
  std::lock_guard lock(mu_);
  const std::string at = repo + "@" + head_of(repo);
  auto& list = listing_[at];
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  // The digest cached for the path belongs to the content being replaced.
  digests_.erase(at + "/" + path);
  files_[at + "/" + path] = std::move(file);
}

// Changes only the listing. A path listed here without a file appears with size 0, and downloading
// it gives 404.
void FakeHub::set_listing(const std::string& repo, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  listing_[repo + "@" + head_of(repo)] = std::move(paths);
}

std::string FakeHub::new_revision(const std::string& repo) {
  std::lock_guard lock(mu_);
  const std::string from = repo + "@" + head_of(repo);
  // With the head gone, head_of makes a new commit. Entries of the old commit stay, so requests
  // that name it still work.
  head_.erase(repo);
  const std::string rev = head_of(repo);
  const std::string to = repo + "@" + rev;
  listing_[to] = listing_[from];
  for (const auto& p : listing_[to]) {
    // The file is copied along with its remaining planned faults, which each commit then counts
    // down separately.
    if (auto it = files_.find(from + "/" + p); it != files_.end()) files_[to + "/" + p] = it->second;
  }
  return rev;
}

std::string FakeHub::revision(const std::string& repo) {
  std::lock_guard lock(mu_);
  return head_of(repo);
}

void FakeHub::set_page_size(std::size_t n) {
  std::lock_guard lock(mu_);
  page_size_ = n;
}

void FakeHub::set_storage_base(const std::string& base) {
  std::lock_guard lock(mu_);
  storage_base_ = base;
}

// Counts GETs on the storage route, planned failures included and redirects left out. The key has
// no commit, so the count runs across revisions.
int FakeHub::gets(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mu_);
  return gets_[repo + "/" + path];
}

int FakeHub::heads(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mu_);
  return heads_[repo + "/" + path];
}

// Offsets at which GETs began, in order. Requests answered with a planned failure are missing;
// those past the end of the file are included.
std::vector<std::int64_t> FakeHub::starts(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mu_);
  return starts_[repo + "/" + path];
}

std::string FakeHub::digest_of(const std::string& key, const HubFile& f) {
  auto it = digests_.find(key);
  if (it != digests_.end()) return it->second;
  Sha256 h;
  if (f.size >= 0) {
    std::string block;
    for (std::int64_t off = 0; off < f.size; off += 1 << 20) {
      const std::int64_t n = std::min<std::int64_t>(1 << 20, f.size - off);
      // Only the last block can differ in size, so the pattern is built at most twice: 2.5 MiB
      // takes two full blocks and one of 524288 bytes.
      if (block.size() != static_cast<size_t>(n)) block = pattern_bytes(n);  // every block starts at a multiple of 256
      h.update(block.data(), block.size());
    }
  } else {
    h.update(f.content.data(), f.content.size());
  }
  return digests_[key] = h.hex();
}

// Tries the model API, then the storage route, then the resolve route; what fits none of them gets
// 404. Lock-taking methods such as revision() must not be called from here, as mu_ is already
// held.
ServerReply FakeHub::handle(const ServerRequest& r) {
  std::lock_guard lock(mu_);
  ServerReply not_found;
  not_found.status = 404;
  not_found.body = "{\"error\": \"Entry not found\"}";
  const std::string api = "/api/models/";
  if (r.path.rfind(api, 0) == 0 && r.method == "GET") {
    std::string rest = r.path.substr(api.size());
    const auto tree = rest.find("/tree/");
    if (tree == std::string::npos) {
      // Checked before head_of, which would otherwise create a commit for an unknown repository.
      if (!head_.count(rest)) return not_found;
      const std::string at = rest + "@" + head_of(rest);
      // Written as text: listings of many thousand files stay quick to build.
      std::string body = "{\"id\": " + Json(rest).dump() + ", \"sha\": \"" + head_of(rest) + "\", \"siblings\": [";
      bool first = true;
      for (const auto& p : listing_[at]) {
        body += (first ? "{\"rfilename\": " : ", {\"rfilename\": ") + Json(p).dump() + "}";
        first = false;
      }
      ServerReply ok;
      ok.headers = {{"Content-Type", "application/json"}};
      ok.body = body + "]}";
      return ok;
    }
    const std::string repo = rest.substr(0, tree);
    const std::string at = repo + "@" + rest.substr(tree + 6);
    // Listings are stored under commit ids, so "main" finds nothing here, unlike on the resolve
    // route.
    const auto it = listing_.find(at);
    if (it == listing_.end()) return not_found;
    // Pages: "cursor=N" starts at entry N.
    std::size_t first = 0;
    if (const auto c = r.query.find("cursor="); c != std::string::npos) first = std::stoul(r.query.substr(c + 7));
    std::string entries = "[";
    const auto& paths = it->second;
    // With 2500 paths and pages of 1000, the pages start at 0, 1000 and 2000, and the last one
    // ends at 2500 without a Link header.
    std::size_t end = page_size_ == 0 ? paths.size() : std::min(paths.size(), first + page_size_);
    for (std::size_t i = first; i < end; ++i) {
      const std::string& p = paths[i];
      if (i > first) entries += ", ";
      auto f = files_.find(at + "/" + p);
      if (f == files_.end()) {
        // A listed path without a file: written as text, as a listing of many thousand is.
        entries += "{\"type\": \"file\", \"path\": " + Json(p).dump() + ", \"size\": 0}";
        continue;
      }
      Json e = {{"type", "file"}, {"path", p}, {"size", 0}};
      {
        const HubFile& file = f->second;
        // A planned listed size overrides the real one, so the listing can disagree with the
        // download.
        e["size"] = file.listed_size >= 0 ? file.listed_size : file.length();
        // Unless the file says otherwise, 10000 bytes or more makes it an LFS entry, which carries
        // a digest.
        if (file.lfs.value_or(file.length() >= 10000)) {
          std::string oid = digest_of(at + "/" + p, file);
          // Hashing the digest again gives one that is well formed but does not match the content.
          if (file.wrong_digest) oid = sha256_hex(oid);
          e["lfs"] = Json{{"oid", oid}, {"size", e["size"]}, {"pointerSize", 134}};
        }
      }
      entries += e.dump();
    }
    entries += "]";
    ServerReply ok;
    ok.headers = {{"Content-Type", "application/json"}};
    if (end < paths.size()) {
      ok.headers.push_back({"Link", "<" + server_.base_url() + r.path + "?recursive=true&cursor=" +
                                        std::to_string(end) + ">; rel=\"next\""});
    }
    ok.body = entries;
    return ok;
  }
  const std::string cdn = "/cdn/";
  if (r.path.rfind(cdn, 0) == 0) {
    const std::string key = r.path.substr(cdn.size());  // "repo@commit/path"
    const auto it = files_.find(key);
    if (it == files_.end()) return not_found;
    const auto atsign = key.find('@');
    // The search starts at the "@" to pass over the slash inside the repository name:
    // "o/m@abc/d/f" is counted as "o/m/d/f".
    const auto slash = key.find('/', atsign);
    const std::string count_key = key.substr(0, atsign) + "/" + key.substr(slash + 1);
    // A reference, so that the countdowns below last from one request to the next.
    HubFile& f = it->second;
    ServerReply reply;
    std::int64_t from = 0;
    if (r.method == "HEAD") {
      ++heads_[count_key];
      if (f.head_fails) {
        reply.status = 503;
        return reply;
      }
    } else {
      ++gets_[count_key];
      if (f.get_fails || f.failures > 0) {
        // Two planned failures give two 500 replies, and the third GET is served; get_fails has no
        // such end.
        if (f.failures > 0) --f.failures;
        reply.status = 500;
        reply.body = "internal error";
        return reply;
      }
      if (auto rg = r.headers.find("range"); rg != r.headers.end() && !f.ignore_range &&
                                             rg->second.rfind("bytes=", 0) == 0) {
        // stoll stops at the dash, so "bytes=1000-" gives 1000. An end given in the range is
        // ignored, and the reply runs to the end of the file.
        from = std::stoll(rg->second.substr(6));
      }
      starts_[count_key].push_back(from);
    }
    const std::int64_t length = f.length();
    if (from > 0) {
      if (from >= length) {
        reply.status = 416;
        return reply;
      }
      // For 5000 bytes from offset 1000 the header reads "bytes 1000-4999/5000".
      reply.status = 206;
      reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(length - 1) + "/" + std::to_string(length)});
    }
    if (f.size >= 0) {
      reply.generated_size = f.size - from;
      reply.generated_from = from;
    } else {
      reply.body = f.content.substr(static_cast<size_t>(from));
    }
    reply.content_length = !f.no_length;
    // The halfway point is counted in the whole file, but serve counts from the start of the
    // reply: 10000 bytes resumed at 2000 stop after 3000. Resuming past the middle gives a
    // negative number, which means no fault.
    if (f.stall) reply.stall_at = length / 2 - from;
    if (f.truncated) reply.cut_at = length / 2 - from;
    if (r.method == "GET" && f.resets > 0) {
      --f.resets;
      // This replaces a cut set above. Clamping to 0 makes a request resumed past the reset point
      // break off at once, since a negative value would let it through.
      reply.cut_at = std::max<std::int64_t>(0, static_cast<std::int64_t>(f.reset_at * length) - from);
    } else if (r.method == "GET" && f.stalls > 0) {
      --f.stalls;
      // Past the stall point a resumed request gets a little more before the line goes quiet.
      reply.stall_at = std::max<std::int64_t>(1000, static_cast<std::int64_t>(f.reset_at * length) - from);
    }
    reply.pause_ms_per_chunk = f.pause_ms_per_chunk;
    return reply;
  }
  // "/{owner}/{name}/resolve/{revision}/{path}" -> 302 to the storage route at that commit.
  const std::string marker = "/resolve/";
  const auto m = r.path.find(marker);
  if (m != std::string::npos && r.path.size() > 1) {
    // "/o/m/resolve/main/a/b" splits into repository "o/m", revision "main" and path "a/b".
    const std::string repo = r.path.substr(1, m - 1);
    const std::string rest = r.path.substr(m + marker.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || !head_.count(repo)) return not_found;
    std::string rev = rest.substr(0, slash);
    // The redirect names the commit, so a revision made before the client follows it does not
    // change what is downloaded.
    if (rev == "main") rev = head_of(repo);
    const std::string path = rest.substr(slash + 1);
    if (!files_.count(repo + "@" + rev + "/" + path)) return not_found;
    ServerReply redirect;
    redirect.status = 302;
    std::string location = storage_base_ + "/cdn/" + repo + "@" + rev + "/";
    for (char c : path) {
      // The path was decoded on arrival, and a bare space would break the client's next request
      // line.
      if (c == ' ') location += "%20"; else location += c;
    }
    redirect.headers = {{"Location", location}};
    return redirect;
  }
  return not_found;
}

}  // namespace vesk::test
