/*
 * Carries one-line text commands between programs of one user over a Unix stream socket, with both
 * ends in one place. On the server side a thread with its own GLib main loop accepts clients,
 * checks their user and gathers their lines, then queues each whole line with its connection.
 * Worker threads take from that queue, run the handler and write the answer. The queue, the
 * handler and the stop flag are shared under one mutex, while the list of pending clients belongs
 * to the loop's thread and has no lock. Clients may connect once the constructor returns, but
 * answers wait until start() supplies a handler.
 */
#include "platform/command_socket.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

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
  // The error, not the returned uid, tells whether this worked: a failed call returns uid_t's -1,
  // which would otherwise be compared as if it were a user.
  const uid_t uid = g_credentials_get_unix_user(creds, &error);
  g_object_unref(creds);
  if (error) {
    *why = std::string("cannot tell who is at the other end: ") + error->message;
    g_error_free(error);
    return false;
  }
  // The effective user is compared, so under a changed effective uid the peer must match that one
  // and not the real user.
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
  // With a limit of 10, a newline at index 9 passes (9 characters and the newline) and one at
  // index 10 is TooLong. Ten bytes without a newline are TooLong at once, since a newline could
  // then come at index 10 at the earliest.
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
      // Cuts off the newline and whatever came after it in the same read; one line is all that a
      // connection carries each way.
      line->resize(nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return LineRead::Line;
    }
    if (line->size() >= limit) return LineRead::TooLong;
  }
}

// Line breaks inside the text become spaces, because the reader stops at the first newline: "a\nb"
// goes out as "a b" and one newline. `text` is taken by value so that the caller's string stays as
// it was.
bool send_line(GSocket* socket, std::string text, std::string* why) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text += '\n';
  size_t sent = 0;
  // A send may take just part of the data, so the loop goes on from the first byte not yet sent.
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

// The size counts bytes, not characters. On Linux sun_path holds 108 bytes, one of them kept for
// the closing null, so a path of 107 fits and one of 108 is refused.
std::string too_long(const fs::path& socket) {
  return "its path is too long for a socket (" + std::to_string(socket.native().size()) +
         " bytes, at most " + std::to_string(kSocketPathRoom) + ")";
}

// Never gives 0, which GIO takes as no timeout at all: a deadline already past still gets one
// second.
guint whole_seconds(std::chrono::seconds s) { return s.count() < 1 ? 1u : static_cast<guint>(s.count()); }

}  // namespace

// ---- the server ---------------------------------------------------------------------------

// Connections are accepted on the server's own thread, which also collects each client's
// line without blocking: a slow client holds no thread, only its place among the pending
// connections, and loses it at its deadline or when the pending connections are too many.
// Whole lines go to the workers, which answer them.
struct CommandServer::Impl {
  // One client whose line is not whole yet. It is made in incoming() and freed by drop() or
  // hand_over(), so no caller may touch it after either. Both sources stay null when the first
  // read already settles the connection.
  struct Pending {
    Impl* impl = nullptr;
    GSocketConnection* connection = nullptr;  // owned
    GSource* readable = nullptr;
    GSource* deadline = nullptr;
    std::string line;
  };

  fs::path socket_path;
  std::chrono::milliseconds line_time{2000};
  // Guards `handler`, `stopping` and `lines`, which the server's thread, the workers and the
  // owner's thread share.
  std::mutex mu;
  std::condition_variable cv;
  Handler handler;
  bool stopping = false;
  std::deque<std::pair<GSocketConnection*, std::string>> lines;  // owned connections
  std::vector<std::thread> workers;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Made and released on the server's thread, whose context it accepts on.
  GSocketService* service = nullptr;
  std::thread thread;
  std::list<Pending*> pending;  // the server's thread only; oldest first

  void incoming(GSocketConnection* connection);
  // Reads what the client has sent so far; false when the connection is done with (answered,
  // refused or handed to a worker).
  bool read_some(Pending* p);
  void drop(Pending* p, const std::string& answer);
  void hand_over(Pending* p, std::string line);
  void work();
  void answer(GSocketConnection* connection, const std::string& line);
};

namespace {

// Gives up the caller's reference. The explicit close ends the connection even while someone else,
// such as GIO during the "incoming" signal, still holds another reference.
void close_connection(GSocketConnection* connection) {
  g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  g_object_unref(connection);
}

// A line the server sends before it closes: the socket is blocking again, with a bound.
void send_final(GSocketConnection* connection, const std::string& text) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_blocking(socket, TRUE);
  g_socket_set_timeout(socket, 2);
  std::string why;
  if (!send_line(socket, text, &why)) log_api().warning("Command socket: the answer was not sent: %s", why);
}

// read_some() has freed `p` when it returns false, so the result is turned straight into the
// return value and `p` is not used again.
gboolean on_readable(GSocket*, GIOCondition, gpointer data) {
  auto* p = static_cast<CommandServer::Impl::Pending*>(data);
  return p->impl->read_some(p) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean on_deadline(gpointer data) {
  auto* p = static_cast<CommandServer::Impl::Pending*>(data);
  // This source ends with the return; the reference the connection held goes now.
  g_source_unref(std::exchange(p->deadline, nullptr));
  // The deadline field is null by now, so drop() leaves this running source alone and destroys
  // just the readable one.
  p->impl->drop(p, "error No command received: no whole line within " +
                       std::to_string(p->impl->line_time.count()) + " ms");
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  static_cast<CommandServer::Impl*>(data)->incoming(connection);
  return TRUE;
}

}  // namespace

void CommandServer::Impl::incoming(GSocketConnection* connection) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  std::string why;
  if (!peer_is_this_user(socket, &why)) {
    log_api().warning("Command socket: refused a connection: %s", why);
    // close_connection() gives up one reference, and the one behind the signal's argument belongs
    // to GIO, so another is taken first.
    g_object_ref(connection);
    send_final(connection, "error Refused: " + why);
    close_connection(connection);
    return;
  }
  // Room is made before the new client is added, so a full list loses one and gains one and never
  // grows past the limit.
  if (pending.size() >= kPendingConnectionLimit) {
    // The oldest waits longest for its line: it gives way, and its client may try again.
    drop(pending.front(), "error Overloaded: too many connections; try again");
  }
  auto* p = new Pending;
  p->impl = this;
  p->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  pending.push_back(p);
  // read_some() reads until nothing is left; on a blocking socket its last receive would hold up
  // the whole server thread.
  g_socket_set_blocking(socket, FALSE);
  // The client usually sends its line at once.
  if (!read_some(p)) return;
  // Reached only while `p` is still alive and waiting for more. Had read_some() returned false,
  // `p` would be freed and there would be nothing to watch.
  p->readable = g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(p->readable, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)), p,
                        nullptr);
  g_source_attach(p->readable, context);
  // Started once and not renewed by later reads, so a client that sends a byte now and then gains
  // no extra time.
  p->deadline = g_timeout_source_new(static_cast<guint>(line_time.count()));
  g_source_set_callback(p->deadline, on_deadline, p, nullptr);
  g_source_attach(p->deadline, context);
}

bool CommandServer::Impl::read_some(Pending* p) {
  GSocket* socket = g_socket_connection_get_socket(p->connection);
  char buf[256];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_socket_receive(socket, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      // Nothing more to read for now: the part received stays in p->line, and on_readable() goes
      // on from there.
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(error);
        return true;
      }
      const std::string why = error->message;
      g_error_free(error);
      drop(p, "error No command received: " + why);
      return false;
    }
    if (n == 0) {
      // The end of the stream also ends a line that has begun.
      if (p->line.empty()) {
        drop(p, "");
      } else {
        // hand_over() takes the line by value, so this copy is made before `p`, which holds the
        // original, is deleted.
        hand_over(p, p->line);
      }
      return false;
    }
    p->line.append(buf, static_cast<size_t>(n));
    if (const size_t nl = p->line.find('\n'); nl != std::string::npos) {
      // The same bounds as in read_line(): the newline must come within the first
      // kCommandLineLimit bytes, which leaves one less for the text. A '\r' before it counts too.
      if (nl >= kCommandLineLimit) break;
      std::string line = p->line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      hand_over(p, std::move(line));
      return false;
    }
    if (p->line.size() >= kCommandLineLimit) break;
  }
  drop(p, "error Command too long (at most " + std::to_string(kCommandLineLimit - 1) + " characters)");
  return false;
}

namespace {
// Must come before `p` is deleted: both callbacks hold a bare pointer to it, and destroying the
// sources keeps them from being called again. Destroying takes a source off the context; the unref
// then releases our own reference.
void forget(std::list<CommandServer::Impl::Pending*>& pending, CommandServer::Impl::Pending* p) {
  pending.remove(p);
  for (GSource** s : {&p->readable, &p->deadline}) {
    if (*s) {
      g_source_destroy(*s);
      g_source_unref(*s);
      *s = nullptr;
    }
  }
}
}  // namespace

// An empty answer closes the connection without a word, as for a client that left without sending
// anything or at shutdown.
void CommandServer::Impl::drop(Pending* p, const std::string& answer) {
  forget(pending, p);
  if (!answer.empty()) send_final(p->connection, answer);
  close_connection(p->connection);
  delete p;
}

// The connection's reference passes from `p` to the queue, and from there to the worker that takes
// it or, at shutdown, to the destructor.
void CommandServer::Impl::hand_over(Pending* p, std::string line) {
  forget(pending, p);
  GSocketConnection* connection = p->connection;
  delete p;
  {
    std::lock_guard lock(mu);
    lines.emplace_back(connection, std::move(line));
  }
  cv.notify_all();
}

void CommandServer::Impl::work() {
  for (;;) {
    GSocketConnection* connection = nullptr;
    std::string line;
    Handler h;
    {
      std::unique_lock lock(mu);
      // Until start() has set a handler, lines pile up here and the workers sleep on.
      cv.wait(lock, [this] { return stopping || (handler && !lines.empty()); });
      // Stopping comes before any queued line; the destructor closes the connections left behind.
      if (stopping) return;
      connection = lines.front().first;
      line = std::move(lines.front().second);
      lines.pop_front();
      // Copied so that the handler runs outside the lock: a slow command then holds up neither the
      // other workers nor the server's thread.
      h = handler;
    }
    send_final(connection, answer_command_line(h, line));
    close_connection(connection);
  }
}

CommandServer::CommandServer(const fs::path& socket, std::chrono::milliseconds line_time)
    : impl_(std::make_shared<Impl>()) {
  impl_->socket_path = socket;
  // A negative time would turn into a huge one when incoming() casts it to guint.
  impl_->line_time = std::max(line_time, std::chrono::milliseconds(1));
  if (socket.native().size() > kSocketPathRoom) {
    throw std::runtime_error("cannot listen on " + socket.string() + ": " + too_long(socket));
  }
  // Whoever holds the lock owns the name: a file left by a program that ended goes.
  struct stat st {};
  // lstat() does not follow a symbolic link, so the link itself is removed and not its target. A
  // directory is left in place, and binding then fails with an error.
  if (::lstat(socket.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(socket.c_str());

  std::promise<std::string> bound;  // "" or why not
  auto future = bound.get_future();
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, &bound] {
    // The service accepts on this thread's own context, whatever the GTK thread does.
    g_main_context_push_thread_default(impl->context);
    impl->service = g_socket_service_new();
    // Has to precede g_socket_listener_add_address(), which starts listening with this backlog.
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(impl->service), kListenBacklog);
    g_signal_connect(impl->service, "incoming", G_CALLBACK(on_incoming), impl);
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
    // A failed start comes through here as well, with an empty pending list. The pending clients
    // are dropped on this thread because the list and their sources belong to it.
    g_socket_service_stop(impl->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl->service));
    while (!impl->pending.empty()) impl->drop(impl->pending.front(), "");
    g_object_unref(impl->service);
    impl->service = nullptr;
    g_main_context_pop_thread_default(impl->context);
  });
  // Waits until the socket is listening and private, or has failed, so a finished constructor
  // means that clients can connect.
  const std::string why = future.get();
  if (!why.empty()) {
    // The destructor does not run when a constructor throws, so the thread, loop and context are
    // released by hand. No worker exists yet.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    throw std::runtime_error("cannot listen on " + socket.string() + ": " + why);
  }
  for (int i = 0; i < kCommandWorkers; ++i) impl_->workers.emplace_back([impl] { impl->work(); });
}

CommandServer::~CommandServer() {
  {
    // Set under the lock, so that a worker which has just tested the condition and is about to
    // sleep cannot miss the notification.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  g_main_loop_quit(impl_->loop);
  // The server's thread goes first, since it can still queue lines. With the workers joined too,
  // nobody else touches `lines`, and it is emptied without the lock.
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& w : impl_->workers) w.join();
  for (auto& [connection, line] : impl_->lines) close_connection(connection);
  ::unlink(impl_->socket_path.c_str());
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Also wakes the workers for lines that came in before there was a handler.
void CommandServer::start(Handler handler) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
  }
  impl_->cv.notify_all();
}

// ---- the client ---------------------------------------------------------------------------

CommandReply send_command_once(const fs::path& socket_path, const std::string& command,
                               std::chrono::steady_clock::time_point deadline) {
  CommandReply reply;
  if (socket_path.native().size() > kSocketPathRoom) {
    reply.line = "cannot reach " + socket_path.string() + ": " + too_long(socket_path);
    return reply;
  }
  // GIO counts whole seconds: the time left, rounded up.
  const auto timeout = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, whole_seconds(timeout));
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  g_object_unref(address);
  g_object_unref(client);
  if (!connection) {
    // Either there is no socket file, or there is one with nobody listening, as a program that
    // ended abruptly leaves behind. Both mean that the program is not running; other errors count
    // as Failed.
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
  // Checked before anything is sent, so that a command never reaches another user's program that
  // sits at this path.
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

}  // namespace vesk::platform
