#include "postprocess/instructions.h"

namespace vesk {

// Filled in by the post-processing work; until then the built-in list without changes.
InstructionSet::InstructionSet(Settings& settings) : settings_(settings) {
  list_ = settings_.contains("llm_instructions_list") ? settings_.get("llm_instructions_list") : Json::array();
  active_id_ = settings_.contains("llm_active_id") ? settings_.get("llm_active_id") : Json("default");
}
Json InstructionSet::list() const { std::lock_guard l(mu_); return list_; }
Json InstructionSet::active_id() const { std::lock_guard l(mu_); return active_id_; }
Json InstructionSet::save(const std::string&, const std::string&, const std::string&) { return Json{{"ok", true}}; }
Json InstructionSet::add() { return Json::object(); }
Json InstructionSet::remove(const std::string&) { return Json{{"ok", true}}; }
void InstructionSet::set_active(const Json&) {}
std::optional<Json> InstructionSet::active() const { return std::nullopt; }

}  // namespace vesk
