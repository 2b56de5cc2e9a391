// The ground floor's text code, where its answer goes through the C and C++ runtime, which is
// mingw-w64's here: numbers, escapes, the JSON reader, the hotkey names.
#include <cmath>
#include <string>

#include "core/hotkey_combo.h"
#include "core/json_parse.h"
#include "core/json_text.h"
#include "core/jsstr.h"
#include "core/text.h"
#include "harness.h"

using vesk::Json;

WIN32_TEST(numbers_are_written_as_on_linux) {
  struct Case {
    double v;
    const char* literal;
  };
  // NaN and infinity have no JSON literal, so both must come out as "0". 1e300 keeps the plus sign
  // in its exponent, as JavaScript writes it.
  const Case script[] = {{0.5, "0.5"}, {65, "65"}, {-1.25, "-1.25"}, {7.9, "7.9"}, {1e300, "1e+300"},
                         {std::nan(""), "0"}, {INFINITY, "0"}};
  for (const Case& c : script) CHECK_MSG(vesk::js_number(c.v) == c.literal, c.literal << ": " << vesk::js_number(c.v));
  // Halves round to the even neighbour, as glibc's printf does.
  const Case tenths[] = {{2.25, "2.2"}, {0.25, "0.2"}, {2.5, "2.5"}, {7.0, "7.0"}, {0.04, "0.0"}};
  // 2.25 and 0.25 are exact in binary, so they are true ties: the even digit gives 2.2 and 0.2,
  // where rounding half up would give 2.3 and 0.3.
  for (const Case& c : tenths) {
    CHECK_MSG(vesk::seconds_tenths(c.v) == c.literal, c.literal << ": " << vesk::seconds_tenths(c.v));
  }
}

WIN32_TEST(json_is_written_and_read_as_on_linux) {
  // The last character is U+1F600, above U+FFFF, so the escaped form needs the surrogate pair d83d
  // de00.
  const Json value{{"text", "Gr\xC3\xBC\xC3\x9F\x01\x7f \xF0\x9F\x98\x80"}, {"n", -0.5}, {"list", Json::array({1, "a"})}};
  CHECK_MSG(vesk::write_json_line(value, true) ==
                "{\"text\": \"Gr\\u00fc\\u00df\\u0001\\u007f \\ud83d\\ude00\", \"n\": -0.5, \"list\": [1, \"a\"]}",
            vesk::write_json_line(value, true));
  // With false, only the control character 0x01 is still escaped; 0x7f and the UTF-8 bytes pass
  // through unchanged.
  CHECK(vesk::write_json_line(value, false) ==
        "{\"text\": \"Gr\xC3\xBC\xC3\x9F\\u0001\x7f \xF0\x9F\x98\x80\", \"n\": -0.5, \"list\": [1, \"a\"]}");
  CHECK(vesk::parse_json_bounded("{\r\n  \"text\": \"a\\r\\nb\"\r\n}") == (Json{{"text", "a\r\nb"}}));
  bool refused = false;
  try {
    // The brackets balance, so only the depth of 65 can be the reason for the refusal.
    vesk::parse_json_bounded(std::string(65, '[') + std::string(65, ']'));
  } catch (const vesk::JsonInputError&) {
    refused = true;
  }
  CHECK(refused);
  CHECK(vesk::trim_space("\r\n\t dictated \r\n") == "dictated");
  // Five bytes, but three characters: each accented letter takes two bytes.
  CHECK(vesk::count_chars("\xC3\xA9t\xC3\xA9") == 3);
  CHECK(vesk::js_str(std::string("it's\r\n\xE2\x80\xA8")) == "'it\\'s\\r\\n\\u2028'");
}

WIN32_TEST(hotkey_combinations_read_as_on_linux) {
  struct Case {
    const char* text;
    const char* stored;  // "": refused
    const char* label;
  };
  // Modifiers alone pass as a pair but not singly, and a plain letter needs a modifier while F9
  // does not.
  const Case cases[] = {
      {"Control+Shift+F9", "ctrl+shift+F9", "Ctrl+Shift+F9"},
      {"ctrl+space", "ctrl+space", "Ctrl+Space"},
      {"F9", "F9", "F9"},
      {"ctrl+alt", "ctrl+alt", "Ctrl+Alt"},
      {"a", "", ""},
      {"shift", "", ""},
  };
  for (const Case& c : cases) {
    const auto combo = vesk::parse_hotkey(c.text);
    CHECK_MSG(bool(combo) == (*c.stored != 0), c.text);
    if (combo) {
      CHECK_MSG(vesk::hotkey_text(*combo) == c.stored, c.text);
      CHECK_MSG(vesk::hotkey_label(*combo) == c.label, c.text);
    } else {
      // A refused text must also come with a reason to show.
      CHECK_MSG(!vesk::hotkey_problem(c.text).empty(), c.text);
    }
  }
}
