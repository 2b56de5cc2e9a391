#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;

namespace vesk {

class Logger;
// The log of the desktop-portal paths.
const Logger& log_portal();

// Where a desktop-portal path stands: still being set up (the portal may be showing its
// consent dialog), usable, or not usable for the reason given.
struct PortalPath {
  enum class State { Pending, Ready, Unavailable };
  State state = State::Pending;
  std::string reason;  // one line for the log and the page; empty when Ready
};

// What the desktop portal offers this program, found out once after connecting.
struct PortalOffer {
  bool on_bus = false;            // something answers as the desktop portal
  bool global_shortcuts = false;  // org.freedesktop.portal.GlobalShortcuts
  bool remote_desktop = false;    // org.freedesktop.portal.RemoteDesktop
  uint32_t device_types = 0;      // its AvailableDeviceTypes (1 keyboard, 2 pointer, 4 touch)
  bool clipboard = false;         // org.freedesktop.portal.Clipboard
  std::string registration_problem;  // why the portal did not take the application id
  std::string bus_problem;           // why the session bus or the portal could not be reached
};

// The program's own connection to the desktop portal. Everything runs on a thread of its
// own with its own GLib main context, so no portal call ever waits on the GTK main loop and
// no consent dialog holds up start-up or a dictation. The connection is a private one:
// the portal ties the application id to a connection before its first call, and GTK may
// already have used the shared session connection.
class PortalBus {
 public:
  static constexpr const char* kAppId = "vesk";

  // Connects to `address` (empty: the session bus) and registers `app_id` with the portal
  // (the id must match an installed `<app_id>.desktop`); then finds out what the portal
  // offers. Returns at once.
  explicit PortalBus(std::string address = {}, std::string app_id = kAppId);
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Runs `fn` on the portal thread, after what was posted before.
  void post(std::function<void()> fn);
  // Runs `fn` on the portal thread; `fn` calls `done` (possibly later, from a D-Bus reply)
  // with an empty text on success or the failure. Waits up to `timeout` and throws the
  // failure (or a timeout) as std::runtime_error. Not callable on the portal thread.
  void run_and_wait(std::function<void(std::function<void(std::string)> done)> fn,
                    std::chrono::milliseconds timeout);

  // Runs `fn` on the portal thread and waits up to 5 s for it; false when it did not run in
  // time (the portal thread is stuck). For ending a session from its owner's destructor.
  bool run_briefly(std::function<void()> fn);

  // Calls `fn` on the portal thread once the offer is known (at once when it is).
  void when_probed(std::function<void(const PortalOffer&)> fn);

  // ---- for the portal thread only ----
  GDBusConnection* connection() const;  // nullptr when connecting failed
  GMainContext* context() const;
  // A fresh token for handle_token / session_handle_token.
  std::string new_token();
  // The portal's request pattern: calls `method` of `interface` on the portal with `args`
  // built from the handle token, and calls `done` with the Response's code (0 granted,
  // 1 cancelled by the user, 2 other) and results. A failed call gives code -1 and the
  // error's message; `results` is then nullptr.
  using ResponseHandler = std::function<void(int code, GVariant* results, const std::string& error)>;
  void request(const std::string& interface, const std::string& method,
               std::function<GVariant*(const std::string& handle_token)> args, ResponseHandler done);
  // A plain asynchronous method call on the portal; `done` gets the reply (nullptr on error)
  // and the error's message.
  using ReplyHandler = std::function<void(GVariant* reply, const std::string& error)>;
  void call(const std::string& interface, const std::string& method, GVariant* args, ReplyHandler done,
            int timeout_ms = -1);
  // Subscribes to a portal signal on `path` (empty: any); returns the subscription id.
  unsigned subscribe(const std::string& interface, const std::string& member, const std::string& path,
                     std::function<void(GVariant* params)> fn);
  void unsubscribe(unsigned id);
  // Ends a portal session (org.freedesktop.portal.Session.Close) without waiting.
  void close_session(const std::string& handle);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk
