// Instructions and the post-processor.
#include "app/api.h"
#include "postprocess/instructions.h"

namespace vesk {

Json Api::save_llm_instruction(const std::string& id, const std::string& name, const std::string& text) {
  return _instructions->save(id, name, text);
}
Json Api::add_llm_instruction() { return _instructions->add(); }
Json Api::delete_llm_instruction(const std::string& id) { return _instructions->remove(id); }
Json Api::set_active_instruction(const Json& id) { _instructions->set_active(id); return nullptr; }
std::optional<Json> Api::_get_active_instruction() { return _instructions->active(); }
Json Api::get_llm_config() {
  return Json{{"model", nullptr}, {"instructions_list", _instructions->list()},
              {"active_id", _instructions->active_id()}, {"installed_models", Json::array()},
              {"process_enabled", _process_enabled_value}};
}
Json Api::set_process_enabled(const Json&) { return nullptr; }
Json Api::set_llm_model(const std::string&) { return nullptr; }
bool Api::is_llm_installed(const std::string&) const { return false; }
void Api::_load_llm_model(const std::string&) {}

}  // namespace vesk
