#pragma once

// The running program's command socket: a Unix socket in a folder only the user can reach,
// where `vesk --toggle` and friends, and a second start of the program, reach the running
// one. One line in, one line out, then the connection closes. The socket is also the
// single-instance lock: whoever holds the lock beside it owns the socket.
//
// On Windows (command_pipe_win32.cpp) the same calls speak through a named pipe that only this
// user may open; the paths of InstancePlace hold the pipe's and the mutex's names there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/instance_lock.h"

namespace vesk::platform {

// The longest command line a client may send, newline included.
inline constexpr size_t kCommandLineLimit = 256;
// The longest answer a client reads.
inline constexpr size_t kAnswerLineLimit = 4096;
// Connections whose line has not come yet: beyond this many, the oldest is let go.
inline constexpr size_t kPendingConnectionLimit = 64;
// Connections the system queues before the server has accepted them.
inline constexpr int kListenBacklog = 128;
// Threads that answer whole lines.
inline constexpr int kCommandWorkers = 2;

class CommandServer {
 public:
  // Answers one command line (without its newline). Runs on a worker thread of the server,
  // never on the GTK thread; what it throws becomes an "error" answer.
  using Handler = std::function<std::string(const std::string& command)>;

  // Listens on `socket` (mode 0600; a file left there is replaced: the caller holds the
  // instance lock) on a thread of its own. Connections wait until `start`. Each client has
  // `line_time` from its connect to send its whole line; a slow client holds no thread while
  // it sends, and the oldest of too many waiting connections is let go ("error Overloaded").
  // Throws with the reason when the socket cannot be made.
  CommandServer(const std::filesystem::path& socket, std::chrono::milliseconds line_time);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Starts answering with `handler`; before this call clients wait.
  void start(Handler handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What a client got.
struct CommandReply {
  enum class Kind {
    Answered,    // `line` holds the answer
    NotRunning,  // nobody listens there (no socket, or one left by a program that ended)
    Failed,      // the socket is there but the exchange failed; `line` says why
  } kind = Kind::Failed;
  std::string line;
};

// Sends `command` to the program listening on `socket` and waits up to `timeout` for the
// answer line. With `lock_file` (the instance lock beside the socket), a connect that fails
// while the program holds the lock is tried again until `timeout`, and so is a connection the
// server let go as one too many.
CommandReply send_command(const std::filesystem::path& socket, const std::string& command,
                          std::chrono::seconds timeout,
                          const std::optional<std::filesystem::path>& lock_file = std::nullopt);

// ---- what the socket (Linux) and the pipe (Windows) share, in instance_claim.cpp ----------

// The handler's answer to `line`; what it throws becomes an "error" answer.
std::string answer_command_line(const CommandServer::Handler& handler, const std::string& line);

// One exchange of send_command, per system: connects to `place`, sends `command` and reads the
// answer line, all before `deadline`.
CommandReply send_command_once(const std::filesystem::path& place, const std::string& command,
                               std::chrono::steady_clock::time_point deadline);

// Start-up of the program of one application directory.
struct InstanceClaim {
  enum class Kind {
    Owner,           // this process is the running program; `server` listens
    OtherAnswered,   // another process is; it answered `line` to "show"
    OtherSilent,     // another process holds the lock but did not answer; `line` says why
    Unlocked,        // neither lock nor socket could be set up; `line` says why
  } kind = Kind::Unlocked;
  std::unique_ptr<CommandServer> server;
  std::string line;
};

// Takes the instance lock and the socket at `place`, or, when another process holds them,
// asks it to show its window (waiting up to `wait` for a program that is still starting).
InstanceClaim claim_instance(const InstancePlace& place, std::chrono::seconds wait);

}  // namespace vesk::platform
