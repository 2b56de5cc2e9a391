#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/command_socket.h"

// Start-up of the program of one application directory, the same on every system: the lock
// decides who owns, and whoever does not asks the owner to show its window.
namespace vesk::platform {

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
