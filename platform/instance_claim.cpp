#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/instance_lock.h"
#include "platform/command_socket.h"

// What the command socket (Linux) and the command pipe (Windows) share: the answer to a line,
// the client's tries, and the start-up of the program of one application directory, where the
// lock decides who owns and whoever does not asks the owner to show its window.
namespace vesk::platform {

std::string answer_command_line(const CommandServer::Handler& handler, const std::string& line) {
  try {
    return handler(line);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  } catch (...) {
    return "error Unknown failure";
  }
}

CommandReply send_command(const std::filesystem::path& place, const std::string& command, std::chrono::seconds timeout,
                          const std::optional<std::filesystem::path>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    CommandReply reply = send_command_once(place, command, deadline);
    // Nobody listening while the program holds the lock (it is starting, or its queue of
    // connections is full), or a connection it let go because there were too many: tried again
    // for a while.
    const bool crowded =
        (reply.kind == CommandReply::Kind::Answered && reply.line.rfind("error Overloaded", 0) == 0) ||
        (reply.kind != CommandReply::Kind::Answered && lock && instance_lock_held(*lock));
    if (!crowded || std::chrono::steady_clock::now() + pause >= deadline) {
      if (crowded && reply.kind == CommandReply::Kind::NotRunning) reply.kind = CommandReply::Kind::Failed;
      return reply;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

InstanceClaim claim_instance(const InstancePlace& place, std::chrono::seconds wait) {
  InstanceClaim claim;
  std::string error;
#ifndef _WIN32
  // On Windows the lock and the pipe are kernel objects: there is no folder to make.
  if (!make_private_dir(place.dir, &error)) {
    claim.line = "cannot make the folder of the command socket: " + error;
    return claim;
  }
#endif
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
    // The holder may still be starting (nothing listens yet) or just ending (the lock is free
    // at the next turn).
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
