// The command channel on Windows: a named pipe that only this user may open, named by
// core/instance_lock_win32.cpp after the application directory, the session and the user.
// The same rules as the Unix socket (command_socket.cpp): one line in, one line out, then the
// pipe closes.
//
// The server makes the pipe's first instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so it never
// joins a pipe that another process made under the name; the single-instance lock is the
// named mutex beside it, which start-up takes before it makes the pipe.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/logging.h"
#include "core/win32_error.h"
#include "core/win32_user.h"
#include "platform/command_socket.h"

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

DWORD millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

// One read or write on an overlapped pipe handle, waited for at most `wait_ms` and cancelled
// then. The event's low bit keeps the completion off a completion port the handle is bound
// to. True with the bytes moved in *done; false with the system's error code in *error.
bool timed_io(HANDLE pipe, bool write, void* data, DWORD size, DWORD wait_ms, DWORD* done, DWORD* error) {
  *done = 0;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    *error = GetLastError();
    return false;
  }
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &ov) : ReadFile(pipe, data, size, nullptr, &ov);
  DWORD e = ok ? 0 : GetLastError();
  if (ok || e == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, wait_ms) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      WaitForSingleObject(event, INFINITE);  // the operation ends at once when cancelled
    }
    ok = GetOverlappedResult(pipe, &ov, done, FALSE);
    e = ok ? 0 : GetLastError();
    if (e == ERROR_OPERATION_ABORTED) e = WAIT_TIMEOUT;
  }
  CloseHandle(event);
  *error = e;
  return ok;
}

bool send_line(HANDLE pipe, std::string text, DWORD wait_ms, std::string* why) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  text += '\n';
  size_t sent = 0;
  while (sent < text.size()) {
    DWORD n = 0, e = 0;
    if (!timed_io(pipe, true, text.data() + sent, static_cast<DWORD>(text.size() - sent), wait_ms, &n, &e)) {
      if (why) *why = e == WAIT_TIMEOUT ? "the other end reads nothing" : windows_error_text(e);
      return false;
    }
    sent += n;
  }
  return true;
}

// A line the server sends before it closes, bounded as on the socket.
void send_final(HANDLE pipe, const std::string& text) {
  std::string why;
  if (!send_line(pipe, text, 2000, &why)) log_api().warning("Command pipe: the answer was not sent: %s", why);
}

std::string pipe_name_text(const fs::path& name) { return path_to_utf8(name); }

}  // namespace

// ---- the server ---------------------------------------------------------------------------

// One thread does all the pipe's waiting through a completion port: it keeps one instance of
// the pipe listening, checks who connected, and collects each client's line with overlapped
// reads. A slow client holds no thread, only its place among the pending connections, and
// loses it at its deadline or when the pending connections are too many. Whole lines go to
// the workers, which answer them.
struct CommandServer::Impl {
  struct Connection {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    bool listening = true;  // waiting for a client; then reading its line
    bool busy = false;      // an operation on `ov` has not completed
    bool dropped = false;   // let go; closed when its operation has completed
    std::string final_answer;
    char buf[256];
    std::string line;
    Clock::time_point deadline;
  };

  std::wstring name;
  std::chrono::milliseconds line_time{2000};
  OwnerOnlySecurity security;
  HANDLE port = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  Handler handler;
  bool stopping = false;
  std::deque<std::pair<HANDLE, std::string>> lines;  // owned pipe handles
  std::vector<std::thread> workers;
  std::thread thread;
  // The server's thread only.
  Connection* first = nullptr;     // made by the constructor, listened on by the thread
  Connection* listener = nullptr;  // the instance a new client reaches
  std::list<Connection*> pending;  // oldest first
  int outstanding = 0;             // connections with an operation under way

  Connection* make_instance(bool first_instance, std::string* why);
  void listen();
  void completed(Connection* c, DWORD bytes, DWORD error);
  void connected(Connection* c);
  void read_next(Connection* c);
  void read_done(Connection* c, DWORD bytes, DWORD error);
  void drop(Connection* c, const std::string& answer);
  void finish_drop(Connection* c);
  void hand_over(Connection* c, std::string line);
  void expire();
  void run();
  void work();
};

namespace {
constexpr ULONG_PTR kStopKey = 0;  // a packet with this key and no operation ends the thread
}

CommandServer::Impl::Connection* CommandServer::Impl::make_instance(bool first_instance, std::string* why) {
  HANDLE pipe = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
      static_cast<DWORD>(kAnswerLineLimit + 1), static_cast<DWORD>(kCommandLineLimit), 0, security.attributes());
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *why = e == ERROR_ACCESS_DENIED && first_instance ? "another program has made a pipe of that name"
                                                      : windows_error_text(e);
    return nullptr;
  }
  auto* c = new Connection;
  c->pipe = pipe;
  if (!CreateIoCompletionPort(pipe, port, reinterpret_cast<ULONG_PTR>(c), 0)) {
    *why = windows_error_text(GetLastError());
    CloseHandle(pipe);
    delete c;
    return nullptr;
  }
  return c;
}

void CommandServer::Impl::listen() {
  while (!listener) {
    Connection* c = std::exchange(first, nullptr);
    std::string why;
    if (!c && !(c = make_instance(false, &why))) {
      // Tried again after the next event or in a moment (run's wait).
      log_api().warning("Command pipe: cannot make a new instance: %s", why);
      return;
    }
    if (ConnectNamedPipe(c->pipe, &c->ov) || GetLastError() == ERROR_IO_PENDING) {
      c->busy = true;
      ++outstanding;
      listener = c;
      return;
    }
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      connected(c);  // a client came between the instance's making and the call
      continue;
    }
    if (e != ERROR_NO_DATA) log_api().warning("Command pipe: cannot listen: %s", windows_error_text(e));
    CloseHandle(c->pipe);  // ERROR_NO_DATA: the client has gone already
    delete c;
    if (e != ERROR_NO_DATA) return;
  }
}

void CommandServer::Impl::completed(Connection* c, DWORD bytes, DWORD error) {
  c->busy = false;
  --outstanding;
  if (c->dropped) {
    finish_drop(c);
    return;
  }
  if (c->listening) {
    listener = nullptr;
    // Taken in before the next instance is made, which may have a client at once: the
    // pending connections stay in the order they came.
    if (error == 0 || error == ERROR_PIPE_CONNECTED) {
      connected(c);
    } else {
      CloseHandle(c->pipe);
      delete c;
    }
    listen();
    return;
  }
  read_done(c, bytes, error);
}

void CommandServer::Impl::connected(Connection* c) {
  c->listening = false;
  ULONG pid = 0;
  std::string why;
  bool ours = false;
  if (!GetNamedPipeClientProcessId(c->pipe, &pid)) {
    why = "cannot tell who is at the other end: " + windows_error_text(GetLastError());
  } else {
    ours = process_is_this_user(pid, &why);
  }
  if (!ours) {
    log_api().warning("Command pipe: refused a connection: %s", why);
    send_final(c->pipe, "error Refused: " + why);
    CloseHandle(c->pipe);
    delete c;
    return;
  }
  if (pending.size() >= kPendingConnectionLimit) {
    // The oldest waits longest for its line: it gives way, and its client may try again.
    drop(pending.front(), "error Overloaded: too many connections; try again");
  }
  c->deadline = Clock::now() + line_time;
  pending.push_back(c);
  read_next(c);
}

void CommandServer::Impl::read_next(Connection* c) {
  // A read that completes at once also sends its completion to the port.
  if (ReadFile(c->pipe, c->buf, sizeof c->buf, nullptr, &c->ov) || GetLastError() == ERROR_IO_PENDING) {
    c->busy = true;
    ++outstanding;
    return;
  }
  read_done(c, 0, GetLastError());
}

void CommandServer::Impl::read_done(Connection* c, DWORD bytes, DWORD error) {
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
    // The end of the stream also ends a line that has begun.
    if (c->line.empty()) {
      drop(c, "");
    } else {
      hand_over(c, c->line);
    }
    return;
  }
  if (error != 0) {
    drop(c, "error No command received: " + windows_error_text(error));
    return;
  }
  c->line.append(c->buf, bytes);
  if (const size_t nl = c->line.find('\n'); nl != std::string::npos) {
    if (nl < kCommandLineLimit) {
      std::string line = c->line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      hand_over(c, std::move(line));
      return;
    }
  } else if (c->line.size() < kCommandLineLimit) {
    read_next(c);
    return;
  }
  drop(c, "error Command too long (at most " + std::to_string(kCommandLineLimit - 1) + " characters)");
}

void CommandServer::Impl::drop(Connection* c, const std::string& answer) {
  pending.remove(c);
  c->final_answer = answer;
  if (c->busy) {
    c->dropped = true;  // finished when the cancelled operation completes
    CancelIoEx(c->pipe, &c->ov);
    return;
  }
  finish_drop(c);
}

void CommandServer::Impl::finish_drop(Connection* c) {
  if (!c->final_answer.empty()) send_final(c->pipe, c->final_answer);
  CloseHandle(c->pipe);
  delete c;
}

void CommandServer::Impl::hand_over(Connection* c, std::string line) {
  pending.remove(c);
  HANDLE pipe = c->pipe;
  delete c;
  {
    std::lock_guard lock(mu);
    lines.emplace_back(pipe, std::move(line));
  }
  cv.notify_all();
}

void CommandServer::Impl::expire() {
  const auto now = Clock::now();
  // Every client has the same time, so the oldest is the first to run out of it.
  while (!pending.empty() && pending.front()->deadline <= now) {
    drop(pending.front(),
         "error No command received: no whole line within " + std::to_string(line_time.count()) + " ms");
  }
}

void CommandServer::Impl::run() {
  listen();
  for (;;) {
    DWORD wait = pending.empty() ? INFINITE : millis_until(pending.front()->deadline);
    if (!listener) wait = std::min<DWORD>(wait, 100);  // a new instance is tried again soon
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, wait);
    const DWORD error = ok ? 0 : GetLastError();
    if (ov) {
      completed(reinterpret_cast<Connection*>(key), bytes, error);
    } else if (ok && key == kStopKey) {
      break;
    }
    if (!listener) listen();
    expire();
  }
  // Every operation under way is cancelled; each connection goes when its completion comes.
  if (listener) drop(std::exchange(listener, nullptr), "");
  while (!pending.empty()) drop(pending.front(), "");
  while (outstanding > 0) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
    if (ov) completed(reinterpret_cast<Connection*>(key), bytes, ok ? 0 : GetLastError());
  }
}

void CommandServer::Impl::work() {
  for (;;) {
    HANDLE pipe = nullptr;
    std::string line;
    Handler h;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return stopping || (handler && !lines.empty()); });
      if (stopping) return;
      pipe = lines.front().first;
      line = std::move(lines.front().second);
      lines.pop_front();
      h = handler;
    }
    send_final(pipe, answer_command_line(h, line));
    CloseHandle(pipe);  // the client still reads what was written, then the end
  }
}

CommandServer::CommandServer(const fs::path& pipe_name, std::chrono::milliseconds line_time)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = pipe_name.native();
  impl_->line_time = std::max(line_time, std::chrono::milliseconds(1));
  impl_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!impl_->port) {
    throw std::runtime_error("cannot listen on " + pipe_name_text(pipe_name) + ": " +
                             windows_error_text(GetLastError()));
  }
  std::string why;
  impl_->first = impl_->make_instance(true, &why);
  if (!impl_->first) {
    CloseHandle(impl_->port);
    throw std::runtime_error("cannot listen on " + pipe_name_text(pipe_name) + ": " + why);
  }
  Impl* impl = impl_.get();
  // Overlapped operations are started on this thread alone.
  impl_->thread = std::thread([impl] { impl->run(); });
  for (int i = 0; i < kCommandWorkers; ++i) impl_->workers.emplace_back([impl] { impl->work(); });
}

CommandServer::~CommandServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  PostQueuedCompletionStatus(impl_->port, 0, kStopKey, nullptr);
  if (impl_->thread.joinable()) impl_->thread.join();
  for (auto& w : impl_->workers) w.join();
  for (auto& [pipe, line] : impl_->lines) CloseHandle(pipe);
  CloseHandle(impl_->port);
}

void CommandServer::start(Handler handler) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
  }
  impl_->cv.notify_all();
}

// ---- the client ---------------------------------------------------------------------------

namespace {

enum class LineRead { Line, TooLong, Failed };

// Reads up to the first newline, at most `limit` bytes, until `deadline`. The end of the
// stream also ends a line that has begun.
LineRead read_line(HANDLE pipe, size_t limit, Clock::time_point deadline, std::string* line, std::string* why) {
  line->clear();
  char buf[256];
  for (;;) {
    DWORD n = 0, e = 0;
    if (!timed_io(pipe, false, buf, sizeof buf, millis_until(deadline), &n, &e)) {
      if (e == ERROR_BROKEN_PIPE && !line->empty()) return LineRead::Line;
      *why = e == ERROR_BROKEN_PIPE ? "the other end closed the pipe without a line"
             : e == WAIT_TIMEOUT    ? "no whole line in time"
                                    : windows_error_text(e);
      return LineRead::Failed;
    }
    line->append(buf, n);
    if (const size_t nl = line->find('\n'); nl != std::string::npos) {
      if (nl >= limit) return LineRead::TooLong;
      line->resize(nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return LineRead::Line;
    }
    if (line->size() >= limit) return LineRead::TooLong;
  }
}

}  // namespace

CommandReply send_command_once(const fs::path& pipe_name, const std::string& command, Clock::time_point deadline) {
  CommandReply reply;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: a program that made the pipe under our name first cannot act as us.
    pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_BUSY && millis_until(deadline) > 0) {
      // Every instance has a client: the server makes a new one as soon as it can.
      WaitNamedPipeW(pipe_name.c_str(), std::max<DWORD>(1, millis_until(deadline)));
      continue;
    }
    reply.kind = e == ERROR_FILE_NOT_FOUND ? CommandReply::Kind::NotRunning : CommandReply::Kind::Failed;
    reply.line = e == ERROR_PIPE_BUSY ? "the pipe stayed busy" : windows_error_text(e);
    return reply;
  }
  ULONG pid = 0;
  std::string why;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    reply.line = "cannot tell who made " + pipe_name_text(pipe_name) + ": " + windows_error_text(GetLastError());
  } else if (!process_is_this_user(pid, &why)) {
    reply.line = "the program at " + pipe_name_text(pipe_name) + " is not ours: " + why;
  } else if (!send_line(pipe, command, millis_until(deadline), &why)) {
    reply.line = "cannot send the command: " + why;
  } else {
    std::string line;
    switch (read_line(pipe, kAnswerLineLimit, deadline, &line, &why)) {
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
  CloseHandle(pipe);
  return reply;
}

}  // namespace vesk::platform
