/*
 * Makes the key for a page's bridge, checks each incoming message against it and runs accepted
 * calls on their own threads. read_page_call turns the text into a PageCall or a refusal;
 * run_page_call takes the call, turns the handler's result or exception into an outcome and passes
 * that to `done`. No state is shared between calls: the caller keeps the key and hands it in each
 * time.
 */
#include "platform/page_bridge.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#endif

#include <stdexcept>

#include "core/json_parse.h"
#include "core/logging.h"
#include "core/threads.h"

namespace vesk::platform {

namespace {

void random_bytes(unsigned char* bytes, size_t size) {
#ifdef _WIN32
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) throw std::runtime_error("no random numbers for the page bridge");
#else
  size_t got = 0;
  while (got < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random numbers for the page bridge: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
#endif
}

// Compares in a time that does not depend on where the texts differ.
bool same_key(const std::string& given, const std::string& expected) {
  // An empty expected key matches nothing, not even an empty given one, so a bridge without a key
  // refuses all calls.
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace

std::string new_bridge_key() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f", and 16 bytes make 32 digits.
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

PageCallReading read_page_call(const std::string& text, const std::string& key) {
  PageCallReading out;
  Json msg;
  try {
    msg = parse_json_bounded(text);
  } catch (const JsonInputError& e) {
    log_api().warning("Refused a malformed page call: %s", e.what());
    out.refusal = std::string("malformed call: ") + e.what();
    return out;
  }
  // The key is checked before the other fields, so a message without it learns nothing about their
  // form. The name is read here for the log only.
  if (!msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !same_key(msg["key"].get_ref<const std::string&>(), key)) {
    const Json name = msg.is_object() && msg.contains("name") && msg["name"].is_string() ? msg["name"] : Json("?");
    log_api().warning("Refused page call %s from a frame other than the settings page's own", name.get<std::string>());
    out.refusal = "not allowed";
    return out;
  }
  // The id may be absent, but -1, 1.5 or "7" is refused.
  if (!msg.contains("name") || !msg["name"].is_string() || !msg.contains("args") || !msg["args"].is_array() ||
      (msg.contains("id") && !msg["id"].is_number_unsigned())) {
    out.refusal = "malformed call";
    return out;
  }
  PageCall call;
  call.name = msg["name"].get<std::string>();
  call.args = std::move(msg["args"]);
  if (msg.contains("id")) call.id = msg["id"].get<unsigned long long>();
  out.call = std::move(call);
  return out;
}

void run_page_call(const PageCallHandler& handler, PageCall call,
                   std::function<void(const PageCallOutcome&)> done) {
  // The thread may outlive the caller's arguments, so it holds its own copy of the handler and
  // owns the call and `done`.
  start_thread("page-call", [handler, call = std::move(call), done = std::move(done)] {
    PageCallOutcome outcome;
    try {
      if (!handler) throw std::runtime_error("no operations are exposed to this page");
      const Json result = handler(call.name, call.args);
      // Invalid UTF-8 in the result is replaced rather than thrown on, so one bad byte does not
      // fail the call. `ok` is set after this, so a failing dump still counts as a failure.
      outcome.result = result.dump(-1, ' ', false, Json::error_handler_t::replace);
      outcome.ok = true;
    } catch (const std::exception& e) {
      outcome.error = e.what();
      log_api().error("Page call %s failed: %s", call.name, outcome.error);
    } catch (...) {
      outcome.error = "unknown failure";
      log_api().error("Page call %s failed: %s", call.name, outcome.error);
    }
    done(outcome);
  });
}

}  // namespace vesk::platform
