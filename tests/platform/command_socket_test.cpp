// The command socket over real Unix sockets: one line in, one line out, only for this user,
// bounded against long, silent and foreign clients; the lock beside it decides the owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/command_socket.h"
#include "tests/support/test_support.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A plain client, as any program could write one: connects, sends `bytes`, and returns
// everything it reads until the server closes (or "" when it cannot connect).
std::string raw_exchange(const fs::path& socket, const std::string& bytes, bool close_write = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a long line
    sent += static_cast<size_t>(n);
  }
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A socket file with nobody behind it, as a program that crashed leaves it.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

class CommandSocket : public ::testing::Test {
 protected:
  // A server that answers "ok got LINE" and counts its calls.
  std::unique_ptr<CommandServer> serve(const fs::path& socket) {
    auto server = std::make_unique<CommandServer>(socket, 1s);
    server->start([this](const std::string& line) {
      ++calls;
      if (line == "boom") throw std::runtime_error("handler failed");
      return "ok got " + line;
    });
    return server;
  }

  TempDir dir;
  fs::path socket = dir / "vesk.sock";
  std::atomic<int> calls{0};
};

TEST_F(CommandSocket, OneLineInOneLineOutPrivateSocket) {
  auto server = serve(socket);
  EXPECT_EQ(mode_of(socket), 0600u);
  for (const char* line : {"toggle", "status", "start"}) {
    const CommandReply r = send_command(socket, line, 5s);
    EXPECT_EQ(r.kind, CommandReply::Kind::Answered);
    EXPECT_EQ(r.line, std::string("ok got ") + line);
  }
  // A client's "\r\n", and a last line without its newline, are lines too.
  EXPECT_EQ(raw_exchange(socket, "stop\r\n"), "ok got stop\n");
  EXPECT_EQ(raw_exchange(socket, "cancel"), "ok got cancel\n");
  // A failing handler gives an error answer, and the server goes on.
  EXPECT_EQ(send_command(socket, "boom", 5s).line, "error handler failed");
  EXPECT_EQ(send_command(socket, "status", 5s).line, "ok got status");
  // Gone with the server.
  server.reset();
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(send_command(socket, "status", 5s).kind, CommandReply::Kind::NotRunning);
}

TEST_F(CommandSocket, ClientsWaitUntilTheServerStarts) {
  CommandServer server(socket, 1s);
  auto reply = std::async(std::launch::async, [&] { return send_command(socket, "status", 10s); });
  EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  server.start([](const std::string& line) { return "ok late " + line; });
  EXPECT_EQ(reply.get().line, "ok late status");
}

TEST_F(CommandSocket, LongGarbageAndSilentClientsAreBounded) {
  auto server = serve(socket);
  // A line longer than the limit, with or without a newline somewhere after it: refused
  // without reaching the handler.
  for (const std::string& bytes : {std::string(100000, 'x'), std::string(kCommandLineLimit, 'y') + "\n",
                                   std::string(5000, '\0') + "\n"}) {
    EXPECT_EQ(raw_exchange(socket, bytes), "error Command too long (at most 255 characters)\n");
  }
  // One just short enough reaches it.
  const std::string longest(kCommandLineLimit - 1, 'z');
  EXPECT_EQ(raw_exchange(socket, longest + "\n"), "ok got " + longest + "\n");
  EXPECT_EQ(calls.load(), 1);

  // A client that connects and says nothing is dropped after the read timeout, and others
  // are answered meanwhile.
  auto silent = std::async(std::launch::async, [&] { return raw_exchange(socket, "", false); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(send_command(socket, "status", 5s).line, "ok got status");
  const auto answered_in = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(silent.wait_for(10s), std::future_status::ready) << "the silent client was never dropped";
  EXPECT_EQ(silent.get().rfind("error No command received", 0), 0u);
  std::printf("answer while a silent client waits: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered_in).count()));
}

TEST_F(CommandSocket, NobodyThereIsNotRunning) {
  // No socket file, no folder, and a file left by a program that ended.
  EXPECT_EQ(send_command(dir / "missing.sock", "status", 2s).kind, CommandReply::Kind::NotRunning);
  EXPECT_EQ(send_command(dir / "no" / "folder.sock", "status", 2s).kind, CommandReply::Kind::NotRunning);
  make_stale_socket(socket);
  EXPECT_EQ(send_command(socket, "status", 2s).kind, CommandReply::Kind::NotRunning);
  // The owner replaces it.
  auto server = serve(socket);
  EXPECT_EQ(send_command(socket, "status", 2s).line, "ok got status");
}

// A data folder deep enough that its socket's path does not fit a socket address: said
// plainly on both ends, never cut short to another name.
TEST_F(CommandSocket, PathTooLongIsSaidPlainly) {
  const fs::path deep = dir / std::string(120, 'd') / "vesk.sock";
  try {
    CommandServer server(deep, 1s);
    ADD_FAILURE() << "listened on a path that does not fit";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("too long for a socket"), std::string::npos) << e.what();
  }
  const CommandReply r = send_command(deep, "status", 1s);
  EXPECT_EQ(r.kind, CommandReply::Kind::Failed);
  EXPECT_NE(r.line.find("too long for a socket"), std::string::npos) << r.line;
}

// Another user reaching the socket (here made reachable on purpose: the real folder is
// private) is refused by its user id, before the handler runs.
TEST_F(CommandSocket, AnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user (running as uid " << ::geteuid() << ")";
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto server = serve(socket);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string answer = raw_exchange(socket, "toggle\n");
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answer, "error Refused: user 65534 is not this program's user\n");
  EXPECT_EQ(calls.load(), 0);
  // This user still gets through.
  EXPECT_EQ(send_command(socket, "toggle", 2s).line, "ok got toggle");
}

// Clients that send a byte now and then, and a flood of connections that send nothing, hold
// no thread: every command of a real client is answered.
TEST_F(CommandSocket, SlowClientsAndAFloodStarveNobody) {
  // The flood needs more open files than the usual limit of 1024.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 4096);
  files.rlim_cur = std::max(files.rlim_cur, wanted);
  ::setrlimit(RLIMIT_NOFILE, &files);
  const size_t flood_size = std::min<size_t>(1000, static_cast<size_t>(files.rlim_cur) / 2 - 64);
  const fs::path lock = dir / "vesk.lock";
  ASSERT_EQ(acquire_instance_lock(lock), InstanceLockResult::Acquired);
  CommandServer server(socket, 2s);
  server.start([this](const std::string& line) {
    ++calls;
    return "ok got " + line;
  });
  std::atomic<bool> stop{false};
  auto connect_to = [&](bool nonblocking) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const int fd = connect_to(false);
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        for (int b = 0; b < 100 && !stop; ++b) {
          if (::send(fd, "s", 1, MSG_NOSIGNAL) != 1) break;
          for (int w = 0; w < 15 && !stop; ++w) std::this_thread::sleep_for(100ms);
        }
        ::close(fd);
      }
    });
  }
  std::atomic<size_t> flood_made{0};
  threads.emplace_back([&] {
    std::vector<int> fds;
    while (!stop) {
      while (fds.size() < flood_size && !stop) {
        const int fd = connect_to(true);
        if (fd < 0) break;
        fds.push_back(fd);
        ++flood_made;
      }
      std::this_thread::sleep_for(20ms);
      // Connections the server let go are opened again.
      std::erase_if(fds, [](int fd) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n > 0) || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          return true;
        }
        return false;
      });
    }
    for (int fd : fds) ::close(fd);
  });
  std::this_thread::sleep_for(3s);  // slow clients and the flood are in place
  int answered = 0;
  long long slowest_ms = 0;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const CommandReply r = send_command(socket, "toggle", 10s, lock);
    slowest_ms = std::max<long long>(
        slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    if (r.kind == CommandReply::Kind::Answered && r.line == "ok got toggle") {
      ++answered;
    } else {
      ADD_FAILURE() << "toggle " << i << ": " << r.line;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("toggles answered with 4 slow clients and a flood (%zu connections made, up to %zu open): %d of 100 "
              "(slowest %lld ms)\n",
              flood_made.load(), flood_size, answered, slowest_ms);
  EXPECT_EQ(answered, 100);
  EXPECT_GE(flood_made.load(), flood_size);
}

TEST(InstanceClaimTest, OwnerTakesOverAStaleSocketInAPrivateFolder) {
  TempDir runtime;
  const InstancePlace place = instance_place(runtime / "app", (runtime / "run").string());
  fs::create_directories(place.dir);
  ASSERT_EQ(::chmod(place.dir.c_str(), 0755), 0);  // left open by someone: closed again
  make_stale_socket(place.socket);
  InstanceClaim claim = claim_instance(place, 2s);
  ASSERT_EQ(claim.kind, InstanceClaim::Kind::Owner) << claim.line;
  ASSERT_TRUE(claim.server) << claim.line;
  EXPECT_EQ(mode_of(place.dir), 0700u);
  EXPECT_EQ(mode_of(place.socket), 0600u);
  claim.server->start([](const std::string& line) { return "ok owner " + line; });
  EXPECT_EQ(send_command(place.socket, "show", 2s).line, "ok owner show");
}

}  // namespace
}  // namespace vesk::platform
