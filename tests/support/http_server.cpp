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

namespace vesk::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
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
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string TestHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool TestHttpServer::wait_stopped(int ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void TestHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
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
  target = target.substr(0, target.find('?'));
  req.path = percent_decode(target);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  req.body = in.substr(head_end + 4);
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const size_t want = std::stoul(it->second);
    while (req.body.size() < want) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return;
      req.body.append(buf, static_cast<size_t>(r));
    }
  }

  const ServerReply reply = handler_(req);
  const std::int64_t length = reply.generated_size >= 0
                                  ? reply.generated_size
                                  : static_cast<std::int64_t>(reply.body.size());
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (reply.content_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  if (req.method == "HEAD") return;

  std::int64_t limit = length;
  if (reply.cut_at >= 0) limit = std::min(limit, reply.cut_at);
  if (reply.stall_at >= 0) limit = std::min(limit, reply.stall_at);
  const int chunk = 65536;
  std::string block;
  for (std::int64_t off = 0; off < limit && !stopping_; off += chunk) {
    const std::int64_t n = std::min<std::int64_t>(chunk, limit - off);
    if (reply.generated_size >= 0) {
      // The pattern repeats every 256 bytes and every chunk starts at a multiple of 65536.
      if (block.empty()) block = pattern_bytes(chunk);
      if (!send_all(fd, block.data(), static_cast<size_t>(n))) return;
    } else if (!send_all(fd, reply.body.data() + off, static_cast<size_t>(n))) {
      return;
    }
    if (reply.pause_ms_per_chunk > 0 && wait_stopped(reply.pause_ms_per_chunk)) return;
  }
  if (reply.stall_at >= 0) {
    while (!wait_stopped(1000)) {
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// ---- fake hub ------------------------------------------------------------------------------

FakeHub::FakeHub() : server_([this](const ServerRequest& r) { return handle(r); }) {}

void FakeHub::add(const std::string& repo, const std::string& path, HubFile file) {
  std::lock_guard lock(mu_);
  listing_[repo].push_back(path);
  files_[repo + "/" + path] = std::move(file);
}

void FakeHub::set_listing(const std::string& repo, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  listing_[repo] = std::move(paths);
}

int FakeHub::gets(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mu_);
  return gets_[repo + "/" + path];
}

int FakeHub::heads(const std::string& repo, const std::string& path) {
  std::lock_guard lock(mu_);
  return heads_[repo + "/" + path];
}

ServerReply FakeHub::handle(const ServerRequest& r) {
  std::lock_guard lock(mu_);
  ServerReply not_found;
  not_found.status = 404;
  not_found.body = "{\"error\": \"Entry not found\"}";
  const std::string api = "/api/models/";
  if (r.path.rfind(api, 0) == 0 && r.method == "GET") {
    const auto it = listing_.find(r.path.substr(api.size()));
    if (it == listing_.end()) return not_found;
    Json info = {{"id", it->first}, {"siblings", Json::array()}};
    for (const auto& p : it->second) info["siblings"].push_back(Json{{"rfilename", p}});
    ServerReply ok;
    ok.headers = {{"Content-Type", "application/json"}};
    ok.body = info.dump();
    return ok;
  }
  const std::string cdn = "/cdn/";
  if (r.path.rfind(cdn, 0) == 0) {
    const std::string key = r.path.substr(cdn.size());
    const auto it = files_.find(key);
    if (it == files_.end()) return not_found;
    const HubFile& f = it->second;
    ServerReply reply;
    if (r.method == "HEAD") {
      ++heads_[key];
      if (f.head_fails) {
        reply.status = 503;
        return reply;
      }
    } else {
      ++gets_[key];
      if (f.get_fails) {
        reply.status = 500;
        reply.body = "internal error";
        return reply;
      }
    }
    if (f.size >= 0) {
      reply.generated_size = f.size;
    } else {
      reply.body = f.content;
    }
    reply.content_length = !f.no_length;
    if (f.stall) reply.stall_at = f.length() / 2;
    if (f.truncated) reply.cut_at = f.length() / 2;
    reply.pause_ms_per_chunk = f.pause_ms_per_chunk;
    return reply;
  }
  // "/{owner}/{name}/resolve/main/{path}" -> 302 to the storage route.
  const std::string marker = "/resolve/main/";
  const auto m = r.path.find(marker);
  if (m != std::string::npos && r.path.size() > 1) {
    const std::string repo = r.path.substr(1, m - 1);
    const std::string path = r.path.substr(m + marker.size());
    if (!files_.count(repo + "/" + path)) return not_found;
    ServerReply redirect;
    redirect.status = 302;
    std::string location = "/cdn/" + repo + "/";
    for (char c : path) {
      if (c == ' ') location += "%20"; else location += c;
    }
    redirect.headers = {{"Location", location}};
    return redirect;
  }
  return not_found;
}

}  // namespace vesk::test
