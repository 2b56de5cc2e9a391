// Download jobs and the two model installers.
#include "app/api.h"
#include "models/downloads.h"

namespace vesk {

Json Api::get_download_status() {
  std::lock_guard lock(_downloads->lock);
  Json done = Json::object();
  for (auto& [k, v] : _downloads->done) done[k] = v;
  _downloads->done.clear();
  Json active = Json::object();
  for (auto& [k, v] : _downloads->active) active[k] = v;
  return Json{{"active", active}, {"done", done}};
}
Json Api::get_all_models() { return Json::array(); }
Json Api::download_model_start(const std::string&) { return Json{{"error", "Downloads are not available yet"}}; }
Json Api::delete_model(const std::string&) { return Json{{"error", "Unknown model"}}; }
Json Api::get_all_llm_models() { return Json::array(); }
Json Api::download_llm_start(const std::string&) { return Json{{"error", "Downloads are not available yet"}}; }
Json Api::delete_llm_model(const std::string&) { return Json{{"error", "Unknown model"}}; }

}  // namespace vesk
