#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/config.h"

namespace vesk {

// The post-processing instructions and the active id. Changes and reads are serialised.
class InstructionSet {
 public:
  // Takes `llm_instructions_list` and `llm_active_id` from the settings when present.
  explicit InstructionSet(Settings& settings);

  Json list() const;
  Json active_id() const;
  Json save(const std::string& id, const std::string& name, const std::string& text);
  Json add();
  Json remove(const std::string& id);
  void set_active(const Json& id);
  // A copy of the active instruction; nothing when the list is empty.
  std::optional<Json> active() const;

 private:
  Settings& settings_;
  mutable std::mutex mu_;
  Json list_;
  Json active_id_;
};

}  // namespace vesk
