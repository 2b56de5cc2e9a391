/*
 * Converts between UTF-8 and code points, and writes JSON values as text whose layout and escaping
 * the caller chooses. Both writers walk a value recursively and send keys and string values
 * through append_json_string, while the other scalars use the library's own dump. Strings are
 * decoded before they are written, so invalid bytes come out as U+FFFD instead of making the
 * writer fail. The recursion goes as deep as the value nests, so a value's depth has to be bounded
 * before it gets here.
 */
#include "core/json_text.h"

#include <cstdio>

namespace vesk {

bool decode_utf8(const std::string& s, std::u32string& out) {
  out.clear();
  // One code point takes at least one byte, so this is always enough room.
  out.reserve(s.size());
  bool ok = true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The lead byte gives the length, its share of the bits and the smallest value that needs that
    // length. A stray continuation byte, or one from 0xF8 up, matches no pattern and leaves len at
    // 0, which counts as invalid.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    bool good = len > 0 && i + len <= n;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    for (int k = 1; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0, below its minimum of 0x80), values past the
    // end of Unicode, and surrogates.
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (!good) {
      out.push_back(0xFFFD);
      ok = false;
      // Steps over one byte only, so a valid character right after a broken lead byte is still
      // read. A cut-off E2 82 therefore gives two U+FFFD, one for each byte.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return ok;
}

// Picks the length by the size of the code point and does not check for surrogates or values above
// 0x10FFFF; what decode_utf8 yields contains neither.
std::string encode_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_valid_utf8(const std::string& s) {
  std::u32string tmp;
  return decode_utf8(s, tmp);
}

namespace {

void append_u_escape(std::string& out, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

}  // namespace

void append_json_string(std::string& out, const std::string& s, bool ascii_only) {
  std::u32string cps;
  decode_utf8(s, cps);
  out.push_back('"');
  for (char32_t cp : cps) {
    // The short escapes use continue, which moves on to the next character of the loop and skips
    // the range tests below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // JSON requires escapes below 0x20; DEL is escaped only for ASCII output and otherwise goes
    // through encode_utf8 unchanged.
    if (cp < 0x20 || (ascii_only && cp == 0x7F)) {
      append_u_escape(out, cp);
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (!ascii_only) {
      out += encode_utf8(std::u32string(1, cp));
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

namespace {

// Strings stay away from dump, which by default throws on invalid UTF-8 and knows nothing of this
// file's escaping choice.
void append_scalar(std::string& out, const Json& v, bool ascii_only) {
  if (v.is_string()) {
    append_json_string(out, v.get_ref<const std::string&>(), ascii_only);
  } else {
    out += v.dump();
  }
}

// The caller has already written the padding before v, so only members and the closing bracket are
// indented here. With indent 2 at level 1, members get four spaces and the bracket two. A negative
// indent must not be passed: the cast would turn it into a huge length.
void write_indented(std::string& out, const Json& v, int indent, int level, bool ascii_only,
                    const char* nl) {
  const std::string pad(static_cast<size_t>(indent) * (level + 1), ' ');
  const std::string close_pad(static_cast<size_t>(indent) * level, ' ');
  if (v.is_object()) {
    if (v.empty()) { out += "{}"; return; }
    out += "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",";
      first = false;
      out += nl;
      out += pad;
      append_json_string(out, it.key(), ascii_only);
      out += ": ";
      write_indented(out, it.value(), indent, level + 1, ascii_only, nl);
    }
    out += nl;
    out += close_pad;
    out += "}";
  } else if (v.is_array()) {
    if (v.empty()) { out += "[]"; return; }
    out += "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",";
      first = false;
      out += nl;
      out += pad;
      write_indented(out, e, indent, level + 1, ascii_only, nl);
    }
    out += nl;
    out += close_pad;
    out += "]";
  } else {
    append_scalar(out, v, ascii_only);
  }
}

// Needs no special case for empty containers, since the loop then adds nothing between the
// brackets. Members come out in insertion order, as Json is the ordered variant.
void write_line(std::string& out, const Json& v, bool ascii_only, const char* item_sep,
                const char* key_sep) {
  if (v.is_object()) {
    out += "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      append_json_string(out, it.key(), ascii_only);
      out += key_sep;
      write_line(out, it.value(), ascii_only, item_sep, key_sep);
    }
    out += "}";
  } else if (v.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += item_sep;
      first = false;
      write_line(out, e, ascii_only, item_sep, key_sep);
    }
    out += "]";
  } else {
    append_scalar(out, v, ascii_only);
  }
}

}  // namespace

std::string write_json_indented(const Json& value, int indent, bool ascii_only,
                                const char* line_end) {
  std::string out;
  write_indented(out, value, indent, 0, ascii_only, line_end);
  return out;
}

std::string write_json_line(const Json& value, bool ascii_only, const char* item_sep,
                            const char* key_sep) {
  std::string out;
  write_line(out, value, ascii_only, item_sep, key_sep);
  return out;
}

std::string repair_utf8(const std::string& s) {
  // Valid text is returned byte for byte. Repaired text can be longer, as one bad byte becomes the
  // three bytes of U+FFFD.
  if (is_valid_utf8(s)) return s;
  std::u32string chars;
  decode_utf8(s, chars);
  return encode_utf8(chars);
}

bool is_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Compared as a double, so 0, 0.0 and -0.0 all count as unset.
  if (v.is_number()) return v.get<double>() != 0;
  // Only the length matters: the strings "0" and "false" count as set.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace vesk
