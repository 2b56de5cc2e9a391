#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"

namespace vesk {

// The two instructions a fresh installation starts with, in order.
Json default_instructions();

// The post-processing instructions and the active id. Every change is made and written to
// the settings under one lock, and reads take the same lock, so a reader never sees a list
// in the middle of a change.
class InstructionSet {
 public:
  using Clock = std::function<std::int64_t()>;  // wall clock, milliseconds since the epoch

  // Takes `llm_instructions_list` and `llm_active_id` from the settings when present.
  explicit InstructionSet(Settings& settings, Clock clock = {});

  Json list() const;
  Json active_id() const;
  Json save(const std::string& id, const std::string& name, const std::string& text);
  Json add();
  Json remove(const std::string& id);
  void set_active(const Json& id);
  // A copy of the active instruction: the one with the active id, else the first one;
  // nothing when the list is empty.
  std::optional<Json> active() const;

 private:
  Settings& settings_;
  Clock clock_;
  mutable std::mutex mu_;
  Json list_;
  Json active_id_;
  std::int64_t last_added_ = 0;  // the last id handed out by add()
};

}  // namespace vesk
