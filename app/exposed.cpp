/*
 * Lets the settings page call methods of Api by name with a JSON argument list. call_exposed finds
 * the name in a constant table, and the function stored there checks the list and converts each
 * element to the parameter type of its method before calling it. Those functions are generated
 * from the method signatures, so changing a parameter in Api changes what the page must send
 * without an edit here. The table holds no mutable state; a misfit between call and signature
 * surfaces as PageCallError before the method runs.
 */
#include "app/exposed.h"

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "app/api.h"

namespace vesk {

namespace {

// Converts one element to the parameter's type with reference and const removed. It returns by
// value, so a const std::string& parameter binds to a temporary that lives until the call has
// finished.
template <typename T>
std::remove_cvref_t<T> convert_arg(const Json& v, size_t index) {
  using D = std::remove_cvref_t<T>;
  // Counted from 1 for the message: index 0 is reported as "argument 1".
  const std::string where = "argument " + std::to_string(index + 1);
  // A Json parameter receives the element unchecked, null included, so its method has to validate
  // the value itself.
  if constexpr (std::is_same_v<D, Json>) {
    return v;
  } else if constexpr (std::is_same_v<D, std::string>) {
    if (!v.is_string()) throw PageCallError(where + " must be a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<D, int>) {
    if (!v.is_number_integer()) throw PageCallError(where + " must be an integer");
    // Read as long long first, so that 2147483648 meets the range check instead of being narrowed
    // silently by the cast.
    const auto n = v.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      throw PageCallError(where + " is out of range");
    }
    return static_cast<int>(n);
  } else {
    // The condition depends on D, so it fails only when a method with an unsupported parameter
    // type is put in the table. A bool parameter is such a case; those methods take Json or need a
    // new branch here.
    static_assert(sizeof(D) == 0, "no page conversion for this parameter type");
  }
}

template <typename... A, size_t... I>
Json invoke(Api& api, Json (Api::*m)(A...), const Json& args, std::index_sequence<I...>) {
  return (api.*m)(convert_arg<A>(args[I], I)...);
}

template <typename... A>
Json invoke(Api& api, Json (Api::*m)(A...), const Json& args) {
  // An operation without parameters still needs an empty list; null or an object is refused.
  if (!args.is_array()) throw PageCallError("arguments must be a list");
  // Must come before the elements are indexed, since the expansion reads args[I] without a bounds
  // check. The count has to match exactly, so default arguments in Api have no effect here.
  if (args.size() != sizeof...(A)) {
    throw PageCallError("expects " + std::to_string(sizeof...(A)) + " argument(s), got " +
                        std::to_string(args.size()));
  }
  return invoke(api, m, args, std::index_sequence_for<A...>{});
}

// With the method as a template argument, each instantiation is a plain function that fits the
// pointer in ExposedOperation. The signature pattern in invoke matches non-const methods returning
// Json, so a const method would not compile.
template <auto M>
Json call(Api& api, const Json& args) {
  return invoke(api, M, args);
}

// The array's size is deduced from its rows, so exposing another method takes one new row. main
// also passes these names to the settings window, which makes a row both the announcement to the
// page and the route to the method.
constexpr std::array kOperations{
    // window controls
    ExposedOperation{"start_drag", &call<&Api::start_drag>},
    ExposedOperation{"minimize_window", &call<&Api::minimize_window>},
    ExposedOperation{"close_window", &call<&Api::close_window>},
    ExposedOperation{"quit_app", &call<&Api::quit_app>},
    ExposedOperation{"get_background_options", &call<&Api::get_background_options>},
    ExposedOperation{"set_background_option", &call<&Api::set_background_option>},
    // dictation
    ExposedOperation{"toggle_recording", &call<&Api::toggle_recording>},
    ExposedOperation{"cancel_recording", &call<&Api::cancel_recording>},
    ExposedOperation{"get_dictation_options", &call<&Api::get_dictation_options>},
    ExposedOperation{"set_dictation_option", &call<&Api::set_dictation_option>},
    ExposedOperation{"set_hotkey", &call<&Api::set_hotkey>},
    ExposedOperation{"set_language_hotkey", &call<&Api::set_language_hotkey>},
    ExposedOperation{"get_your_words", &call<&Api::get_your_words>},
    ExposedOperation{"save_your_words", &call<&Api::save_your_words>},
    // speech recognition
    ExposedOperation{"get_config", &call<&Api::get_config>},
    ExposedOperation{"get_installed_models", &call<&Api::get_installed_models>},
    ExposedOperation{"get_languages", &call<&Api::get_languages>},
    ExposedOperation{"set_language", &call<&Api::set_language>},
    ExposedOperation{"set_model", &call<&Api::set_model>},
    ExposedOperation{"set_compute_device", &call<&Api::set_compute_device>},
    // input devices
    ExposedOperation{"get_devices", &call<&Api::get_devices>},
    ExposedOperation{"set_device", &call<&Api::set_device>},
    // history
    ExposedOperation{"get_history", &call<&Api::get_history>},
    ExposedOperation{"clear_history", &call<&Api::clear_history>},
    ExposedOperation{"paste_history_entry", &call<&Api::paste_history_entry>},
    ExposedOperation{"get_last_recording", &call<&Api::get_last_recording>},
    ExposedOperation{"retry_last_recording", &call<&Api::retry_last_recording>},
    // instructions
    ExposedOperation{"save_llm_instruction", &call<&Api::save_llm_instruction>},
    ExposedOperation{"add_llm_instruction", &call<&Api::add_llm_instruction>},
    ExposedOperation{"delete_llm_instruction", &call<&Api::delete_llm_instruction>},
    ExposedOperation{"set_active_instruction", &call<&Api::set_active_instruction>},
    // post-processing
    ExposedOperation{"get_llm_config", &call<&Api::get_llm_config>},
    ExposedOperation{"set_process_enabled", &call<&Api::set_process_enabled>},
    ExposedOperation{"set_llm_model", &call<&Api::set_llm_model>},
    // downloads and models
    ExposedOperation{"get_download_status", &call<&Api::get_download_status>},
    ExposedOperation{"get_all_models", &call<&Api::get_all_models>},
    ExposedOperation{"download_model_start", &call<&Api::download_model_start>},
    ExposedOperation{"delete_model", &call<&Api::delete_model>},
    ExposedOperation{"get_all_llm_models", &call<&Api::get_all_llm_models>},
    ExposedOperation{"download_llm_start", &call<&Api::download_llm_start>},
    ExposedOperation{"delete_llm_model", &call<&Api::delete_llm_model>},
    ExposedOperation{"cancel_download", &call<&Api::cancel_download>},
    ExposedOperation{"get_voice_activity", &call<&Api::get_voice_activity>},
    ExposedOperation{"download_voice_activity", &call<&Api::download_voice_activity>},
    ExposedOperation{"open_models_folder", &call<&Api::open_models_folder>},
    // service
    ExposedOperation{"get_version", &call<&Api::get_version>},
    ExposedOperation{"get_desktop_methods", &call<&Api::get_desktop_methods>},
    ExposedOperation{"ask_desktop_again", &call<&Api::ask_desktop_again>},
    ExposedOperation{"check_update", &call<&Api::check_update>},
    ExposedOperation{"open_download_page", &call<&Api::open_download_page>},
    ExposedOperation{"send_feedback", &call<&Api::send_feedback>},
};

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const ExposedOperation> exposed_operations() { return kOperations; }

Json call_exposed(Api& api, std::string_view name, const Json& args) {
  for (const auto& op : kOperations) {
    // The match is exact and case-sensitive, and the first row with the name wins. The arguments
    // are looked at only after a match, so an unknown name is reported even when the list is
    // malformed too.
    if (name == op.name.c_str()) return op.call(api, args);
  }
  throw PageCallError("unknown operation: " + std::string(name));
}

}  // namespace vesk
