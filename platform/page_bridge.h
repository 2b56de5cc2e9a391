#pragma once

// What the settings page's calls to the host have in common on every system: the key that
// signs them, how a call's message is read and checked, and how it is run. The web views
// differ only in how a message arrives and how the answer goes back.

#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace vesk::platform {

// Runs one page call off the main thread and returns its result; what it throws rejects the
// page's promise with the failure's message.
using PageCallHandler = std::function<Json(const std::string& name, const Json& args)>;

// A new random key of 32 hex digits. The bridge script keeps it in its own closure and signs
// each call with it, so a call without it came from another frame. Throws when the system has
// no random numbers to give.
std::string new_bridge_key();

// One call of the page, as read from its message: {"name": "...", "args": [...], "key": "...",
// and, where the answer goes back as a script, "id": a whole number}.
struct PageCall {
  std::string name;
  Json args;
  std::optional<unsigned long long> id;
};

// The call in `text`, or why it is refused: `refusal` is the page's error text ("not allowed"
// for a missing or wrong key, "malformed call..." otherwise). The reason is logged.
struct PageCallReading {
  std::optional<PageCall> call;
  std::string refusal;
};
PageCallReading read_page_call(const std::string& text, const std::string& key);

// The outcome of a call: the JSON text of its result, or the failure's message.
struct PageCallOutcome {
  bool ok = false;
  std::string result;
  std::string error;
};

// Runs the call with `handler` on a thread of its own and hands the outcome to `done` on that
// thread.
void run_page_call(const PageCallHandler& handler, PageCall call,
                   std::function<void(const PageCallOutcome&)> done);

}  // namespace vesk::platform
