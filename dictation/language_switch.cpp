/*
 * Keeps the user's list of switch languages in the settings and works out what a change of
 * language leads to. Reading the list drops bad entries, while writing it refuses them with an
 * exception. The functions that choose or check a language touch no settings: the caller passes in
 * the list and what the model can do, and gets back either a code or a sentence to show.
 */
#include "dictation/language_switch.h"

#include <algorithm>
#include <stdexcept>

#include "dictation/catalogue.h"

namespace vesk {

namespace {

std::string english_only_problem(const std::string& model_name) {
  return "The speech model " + (model_name.empty() ? std::string() : model_name + " ") +
         "recognises English only; choose a multilingual one on the Dictate tab to switch languages";
}

}  // namespace

std::vector<std::string> ticked_languages(const Settings& config) {
  std::vector<std::string> out;
  const Json stored = config.get("switch_languages");
  if (!stored.is_array()) return out;
  for (const Json& c : stored) {
    // The type test comes first because get<std::string>() needs a string.
    if (!c.is_string() || !find_language(c.get<std::string>())) continue;
    if (std::find(out.begin(), out.end(), c.get<std::string>()) == out.end()) out.push_back(c.get<std::string>());
  }
  return out;
}

void set_ticked_languages(Settings& config, const Json& codes) {
  if (!codes.is_array()) throw std::runtime_error("the languages to switch between are a list of language codes");
  Json stored = Json::array();
  for (const Json& c : codes) {
    if (!c.is_string() || !find_language(c.get<std::string>())) {
      throw std::runtime_error("there is no language with the code " + (c.is_string() ? c.get<std::string>() : c.dump()));
    }
    if (std::find(stored.begin(), stored.end(), c) == stored.end()) stored.push_back(c);
  }
  // Reached only when every code has passed, so a throw above leaves the earlier list in place.
  config.set("switch_languages", stored);
}

LanguageStep next_language(const std::string& current, const std::vector<std::string>& ticked,
                           bool english_only, const std::string& model_name) {
  if (english_only) return {std::nullopt, english_only_problem(model_name)};
  const auto at = std::find(ticked.begin(), ticked.end(), current);
  // One ticked language is enough here: with "de" ticked and "en" current the step is to "de", but
  // from "de" itself there is nowhere to go and the message below is returned.
  if (at == ticked.end()) {
    if (!ticked.empty()) return {ticked.front(), ""};
  } else if (ticked.size() > 1) {
    // With en, de, fr ticked, "fr" wraps round to "en"; the end must be tested before at + 1 is
    // dereferenced.
    return {at + 1 == ticked.end() ? ticked.front() : *(at + 1), ""};
  }
  return {std::nullopt, "Tick two languages under Switch languages on the Dictate tab to switch between them"};
}

LanguageStep check_language(const std::string& code, bool english_only, const std::string& model_name) {
  if (!find_language(code)) return {std::nullopt, "There is no language with the code " + code};
  if (english_only && code != "en") return {std::nullopt, english_only_problem(model_name)};
  return {code, ""};
}

std::string ticked_languages_problem(const std::vector<std::string>& ticked, bool english_only,
                                     const std::string& model_name, const std::string& advised_model) {
  if (!english_only) return "";
  std::vector<std::string> others;
  for (const auto& code : ticked) {
    if (code != "en") others.push_back(language_name(code));
  }
  if (others.empty()) return "";
  std::string names;
  for (size_t i = 0; i < others.size(); ++i) {
    // Three names read "A, B and C", two "A and B"; testing i == 0 first keeps a single name free
    // of " and ".
    names += (i == 0 ? "" : i + 1 == others.size() ? " and " : ", ") + others[i];
  }
  std::string text = "The speech model " + (model_name.empty() ? std::string() : model_name + " ") +
                     "recognises English only: the language hotkey cannot switch to " + names + ". ";
  const SpeechModelEntry* advised = find_speech_model(advised_model);
  // An advised model that is unknown, already loaded or itself English only would not help, so the
  // general advice below is given instead.
  if (advised && advised_model != model_name && advised->languages != "English only") {
    return text + "Download " + advised_model + " (" + advised->languages +
           ") on the Models tab and choose it under Speech model.";
  }
  return text + "Download a model of 99 languages on the Models tab and choose it under Speech model.";
}

std::string language_name(const std::string& code) {
  const LanguageEntry* l = find_language(code);
  return l ? l->name : code;
}

}  // namespace vesk
