#pragma once

// Language at hand: the languages the user ticked for switching (the setting
// `switch_languages`, codes of the language table in the user's order), the step from one to
// the next that the language hotkey takes, and whether the loaded speech model can take a
// language at all (an English-only model has English alone).

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

namespace vesk {

// The ticked languages as stored: known codes only, each once, in the stored order. Missing
// or not a list: none.
std::vector<std::string> ticked_languages(const Settings& config);
// Stores the ticked languages. Throws with a message for the user when `codes` is not a list
// of codes of the language table; nothing is stored then.
void set_ticked_languages(Settings& config, const Json& codes);

// What a language change comes to: the language to use, or why there is none.
struct LanguageStep {
  std::optional<std::string> code;  // the new language
  std::string problem;              // for the user, when there is no new language
};

// The language after `current` among `ticked` (wrapping around; the first one when `current`
// is not among them). `english_only`: the loaded model recognises English alone.
LanguageStep next_language(const std::string& current, const std::vector<std::string>& ticked,
                           bool english_only, const std::string& model_name);

// Whether `code` may be chosen now: a code of the language table that the loaded model (when
// there is one) recognises.
LanguageStep check_language(const std::string& code, bool english_only, const std::string& model_name);

// What the page says beside the ticked languages when the loaded model cannot take them: ""
// unless `english_only` and a language other than English is ticked; then which ones the
// language hotkey cannot switch to, and `advised_model` (a multilingual model of the
// catalogue, dictation/model_advice.h) to download instead.
std::string ticked_languages_problem(const std::vector<std::string>& ticked, bool english_only,
                                     const std::string& model_name, const std::string& advised_model);

// "German" for "de"; the code itself when the table lacks it.
std::string language_name(const std::string& code);

}  // namespace vesk
