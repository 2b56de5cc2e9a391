#include "postprocess/instructions.h"

#include <algorithm>
#include <chrono>

namespace vesk {

namespace {

constexpr const char* kLastInstructionError = "Cannot delete the last instruction";

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Whether an instruction record carries the given id (records come from the settings file
// and are not trusted to be well formed).
bool has_id(const Json& item, const std::string& id) {
  if (!item.is_object()) return false;
  auto it = item.find("id");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

bool has_id(const Json& item, const Json& id) {
  return id.is_string() && has_id(item, id.get_ref<const std::string&>());
}

}  // namespace

Json default_instructions() {
  Json list = Json::array();
  list.push_back(Json{{"id", "default"},
                      {"name", "Grammar Fix"},
                      {"text",
                       "Fix grammar, capitalization, and punctuation. Do not add, remove, or "
                       "change any words. Output only the corrected text."}});
  list.push_back(Json{
      {"id", "smart-fix"},
      {"name", "Smart Fix"},
      {"text",
       "You are a speech transcription cleaner.\n"
       "\n"
       "RULES:\n"
       "1. NEVER add, remove, or change words that the speaker did not say. Only fix grammar, "
       "capitalization, and punctuation.\n"
       "2. If the input contains a correction word (nevermind, I mean, actually, sorry, wait, "
       "no, or rather) THAT THE SPEAKER ACTUALLY SAID, merge the correction: keep everything "
       "before the mistake and after the correction word.\n"
       "   Example: 'Send it to John no to Mike please' \xE2\x86\x92 'Send it to Mike please'\n"
       "3. If there are NO correction words in the input, return the input with only grammar "
       "and punctuation fixes. Do not rephrase or shorten it.\n"
       "4. Output ONLY the cleaned text. No greetings, no explanations, no commentary."}});
  return list;
}

InstructionSet::InstructionSet(Settings& settings, Clock clock)
    : settings_(settings), clock_(clock ? std::move(clock) : Clock(wall_clock_ms)) {
  if (settings_.contains("llm_instructions_list")) {
    list_ = settings_.get("llm_instructions_list");
    // A stored value that is not a list cannot be worked with; start from the built-in
    // instructions in memory (the stored value is replaced at the first change).
    if (!list_.is_array()) list_ = default_instructions();
  } else {
    list_ = default_instructions();
  }
  active_id_ = settings_.contains("llm_active_id") ? settings_.get("llm_active_id") : Json("default");
}

Json InstructionSet::list() const {
  std::lock_guard l(mu_);
  return list_;
}

Json InstructionSet::active_id() const {
  std::lock_guard l(mu_);
  return active_id_;
}

Json InstructionSet::save(const std::string& id, const std::string& name, const std::string& text) {
  std::lock_guard l(mu_);
  for (Json& item : list_) {
    if (has_id(item, id)) {
      item["name"] = name;
      item["text"] = text;
      break;
    }
  }
  settings_.set("llm_instructions_list", list_);
  return Json{{"ok", true}};
}

Json InstructionSet::add() {
  std::lock_guard l(mu_);
  // The wall clock in milliseconds; two adds within one millisecond (or a clock that went
  // back) still get distinct ids, never one that the list already holds.
  std::int64_t n = std::max(clock_(), last_added_ + 1);
  auto taken = [&](std::int64_t v) {
    const std::string s = std::to_string(v);
    return std::any_of(list_.begin(), list_.end(), [&](const Json& it) { return has_id(it, s); });
  };
  while (taken(n)) ++n;
  last_added_ = n;
  const std::string id = std::to_string(n);
  list_.push_back(Json{{"id", id}, {"name", "New instruction"}, {"text", ""}});
  settings_.set("llm_instructions_list", list_);
  return Json{{"id", id}, {"name", "New instruction"}};
}

Json InstructionSet::remove(const std::string& id) {
  std::lock_guard l(mu_);
  if (list_.size() <= 1) return Json{{"error", kLastInstructionError}};
  Json kept = Json::array();
  for (const Json& item : list_) {
    if (!has_id(item, id)) kept.push_back(item);
  }
  // Ids are kept distinct by add(), but a hand-edited settings file may repeat one; a
  // deletion that would empty the list is refused like the deletion of the last one.
  if (kept.empty()) return Json{{"error", kLastInstructionError}};
  list_ = std::move(kept);
  if (active_id_.is_string() && active_id_.get_ref<const std::string&>() == id) {
    const Json& first = list_.front();
    active_id_ = first.is_object() && first.contains("id") ? first["id"] : Json(nullptr);
    settings_.set("llm_active_id", active_id_);
  }
  settings_.set("llm_instructions_list", list_);
  return Json{{"ok", true}};
}

void InstructionSet::set_active(const Json& id) {
  std::lock_guard l(mu_);
  active_id_ = id;
  settings_.set("llm_active_id", active_id_);
}

std::optional<Json> InstructionSet::active() const {
  std::lock_guard l(mu_);
  if (list_.empty()) return std::nullopt;
  for (const Json& item : list_) {
    if (has_id(item, active_id_)) return std::optional<Json>(std::in_place, item);
  }
  return std::optional<Json>(std::in_place, list_.front());
}

}  // namespace vesk
