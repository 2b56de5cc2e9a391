#include "platform/command_socket.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/logging.h"

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

// Whether the process at the other end of `socket` runs as this user; otherwise says why.
bool peer_is_this_user(GSocket* socket, std::string* why) {
  GError* error = nullptr;
  GCredentials* creds = g_socket_get_credentials(socket, &error);
  if (!creds) {
    *why = std::string("cannot tell who is at the other end: ") + error->message;
    g_error_free(error);
    return false;
  }
  const uid_t uid = g_credentials_get_unix_user(creds, &error);
  g_object_unref(creds);
  if (error) {
    *why = std::string("cannot tell who is at the other end: ") + error->message;
    g_error_free(error);
    return false;
  }
  if (uid != ::geteuid()) {
    *why = "user " + std::to_string(uid) + " is not this program's user";
    return false;
  }
  return true;
}

enum class LineRead { Line, TooLong, Failed };

// Reads up to the first newline, at most `limit` bytes; the socket's timeout bounds each wait.
// The end of the stream also ends a line that has begun.
LineRead read_line(GSocket* socket, size_t limit, std::string* line, std::string* why) {
  line->clear();
  char buf[256];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_socket_receive_with_blocking(socket, buf, sizeof buf, TRUE, nullptr, &error);
    if (n < 0) {
      *why = error->message;
      g_error_free(error);
      return LineRead::Failed;
    }
    if (n == 0) {
      if (line->empty()) {
        *why = "the other end closed the connection without a line";
        return LineRead::Failed;
      }
      return LineRead::Line;
    }
    line->append(buf, static_cast<size_t>(n));
    if (const size_t nl = line->find('\n'); nl != std::string::npos) {
      if (nl >= limit) return LineRead::TooLong;
      line->resize(nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return LineRead::Line;
    }
    if (line->size() >= limit) return LineRead::TooLong;
  }
}

bool send_line(GSocket* socket, std::string text, std::string* why) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text += '\n';
  size_t sent = 0;
  while (sent < text.size()) {
    GError* error = nullptr;
    const gssize n = g_socket_send_with_blocking(socket, text.data() + sent, text.size() - sent, TRUE,
                                                 nullptr, &error);
    if (n < 0) {
      if (why) *why = error->message;
      g_error_free(error);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A Unix socket's name has room for this many bytes.
constexpr size_t kSocketPathRoom = sizeof(sockaddr_un::sun_path) - 1;

std::string too_long(const fs::path& socket) {
  return "its path is too long for a socket (" + std::to_string(socket.native().size()) +
         " bytes, at most " + std::to_string(kSocketPathRoom) + ")";
}

guint whole_seconds(std::chrono::seconds s) { return s.count() < 1 ? 1u : static_cast<guint>(s.count()); }

}  // namespace

// ---- the server ---------------------------------------------------------------------------

struct CommandServer::Impl {
  fs::path socket_path;
  guint read_timeout = 2;
  std::mutex mu;
  std::condition_variable cv;
  Handler handler;
  bool stopping = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GSocketService* service = nullptr;
  std::thread thread;

  void answer(GSocket* socket);
};

void CommandServer::Impl::answer(GSocket* socket) {
  g_socket_set_timeout(socket, read_timeout);
  std::string why;
  if (!peer_is_this_user(socket, &why)) {
    log_api().warning("Command socket: refused a connection: %s", why);
    send_line(socket, "error Refused: " + why, nullptr);
    return;
  }
  std::string line;
  switch (read_line(socket, kCommandLineLimit, &line, &why)) {
    case LineRead::Line:
      break;
    case LineRead::TooLong:
      send_line(socket, "error Command too long (at most " + std::to_string(kCommandLineLimit - 1) +
                            " characters)", nullptr);
      return;
    case LineRead::Failed:
      send_line(socket, "error No command received: " + why, nullptr);
      return;
  }
  Handler h;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return handler || stopping; });
    if (stopping) return;
    h = handler;
  }
  std::string reply;
  try {
    reply = h(line);
  } catch (const std::exception& e) {
    reply = std::string("error ") + e.what();
  } catch (...) {
    reply = "error Unknown failure";
  }
  if (!send_line(socket, reply, &why)) log_api().warning("Command socket: the answer was not sent: %s", why);
}

namespace {
gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto impl = *static_cast<std::shared_ptr<CommandServer::Impl>*>(data);
  impl->answer(g_socket_connection_get_socket(connection));
  return TRUE;
}

void free_impl_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<CommandServer::Impl>*>(data); }
}  // namespace

CommandServer::CommandServer(const fs::path& socket, std::chrono::seconds read_timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->socket_path = socket;
  impl_->read_timeout = whole_seconds(read_timeout);
  if (socket.native().size() > kSocketPathRoom) {
    throw std::runtime_error("cannot listen on " + socket.string() + ": " + too_long(socket));
  }
  // Whoever holds the lock owns the name: a file left by a program that ended goes.
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(socket.c_str());

  std::promise<std::string> bound;  // "" or why not
  auto future = bound.get_future();
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  auto impl = impl_;
  impl_->thread = std::thread([impl, &bound] {
    // The service accepts on this thread's own context, whatever the GTK thread does.
    g_main_context_push_thread_default(impl->context);
    impl->service = g_threaded_socket_service_new(4);
    g_signal_connect_data(impl->service, "run", G_CALLBACK(on_run), new std::shared_ptr<Impl>(impl),
                          free_impl_ref, GConnectFlags(0));
    GSocketAddress* address = g_unix_socket_address_new(impl->socket_path.c_str());
    GError* error = nullptr;
    const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                                  G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                  nullptr, nullptr, &error);
    g_object_unref(address);
    std::string why;
    if (!ok) {
      why = error->message;
      g_error_free(error);
    } else if (::chmod(impl->socket_path.c_str(), 0600) != 0) {
      why = std::string("cannot make it private: ") + std::strerror(errno);
    }
    const bool run = why.empty();
    bound.set_value(why);  // `bound` is gone after this line
    if (run) g_main_loop_run(impl->loop);
    g_socket_service_stop(impl->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl->service));
    g_object_unref(impl->service);
    impl->service = nullptr;
    g_main_context_pop_thread_default(impl->context);
  });
  const std::string why = future.get();
  if (!why.empty()) {
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    throw std::runtime_error("cannot listen on " + socket.string() + ": " + why);
  }
}

CommandServer::~CommandServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->socket_path.c_str());
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void CommandServer::start(Handler handler) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
  }
  impl_->cv.notify_all();
}

// ---- the client ---------------------------------------------------------------------------

CommandReply send_command(const fs::path& socket_path, const std::string& command, std::chrono::seconds timeout) {
  CommandReply reply;
  if (socket_path.native().size() > kSocketPathRoom) {
    reply.line = "cannot reach " + socket_path.string() + ": " + too_long(socket_path);
    return reply;
  }
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, whole_seconds(timeout));
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (!connection) {
    const bool nobody = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
                        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    reply.kind = nobody ? CommandReply::Kind::NotRunning : CommandReply::Kind::Failed;
    reply.line = error->message;
    g_error_free(error);
    return reply;
  }
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_timeout(socket, whole_seconds(timeout));
  std::string why;
  if (!peer_is_this_user(socket, &why)) {
    reply.line = "the program at " + socket_path.string() + " is not ours: " + why;
  } else if (!send_line(socket, command, &why)) {
    reply.line = "cannot send the command: " + why;
  } else {
    std::string line;
    switch (read_line(socket, kAnswerLineLimit, &line, &why)) {
      case LineRead::Line:
        reply.kind = CommandReply::Kind::Answered;
        reply.line = line;
        break;
      case LineRead::TooLong:
        reply.line = "the answer is too long";
        break;
      case LineRead::Failed:
        reply.line = "no answer: " + why;
        break;
    }
  }
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
  return reply;
}

// ---- start-up -----------------------------------------------------------------------------

InstanceClaim claim_instance(const InstancePlace& place, std::chrono::seconds wait) {
  InstanceClaim claim;
  std::string error;
  if (!make_private_dir(place.dir, &error)) {
    claim.line = "cannot make the folder of the command socket: " + error;
    return claim;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    switch (acquire_instance_lock(place.lock, &error)) {
      case InstanceLockResult::Failed:
        claim.line = error;
        return claim;
      case InstanceLockResult::Acquired:
        claim.kind = InstanceClaim::Kind::Owner;
        try {
          claim.server = std::make_unique<CommandServer>(place.socket, std::chrono::seconds(2));
        } catch (const std::exception& e) {
          claim.line = e.what();  // the owner, without commands
        }
        return claim;
      case InstanceLockResult::HeldElsewhere:
        break;
    }
    // The holder may still be starting (no socket yet) or just ending (the lock is free at
    // the next turn).
    const CommandReply reply = send_command(place.socket, "show", std::chrono::seconds(15));
    if (reply.kind == CommandReply::Kind::Answered) {
      claim.kind = InstanceClaim::Kind::OtherAnswered;
      claim.line = reply.line;
      return claim;
    }
    if (reply.kind == CommandReply::Kind::Failed || std::chrono::steady_clock::now() >= deadline) {
      claim.kind = InstanceClaim::Kind::OtherSilent;
      claim.line = reply.line;
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vesk::platform
