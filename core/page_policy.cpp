/*
 * Judges addresses for the web views: is_outside_link looks at the scheme alone, while
 * is_own_page_uri turns a file URI into a path and tests whether it lies below the page folder.
 * The order of its steps matters. The query is cut before decoding, so that an encoded "?" stays
 * part of the name, and decoding comes before the path is resolved, so that "%2e%2e" counts as
 * "..". Whatever cannot be decoded or resolved is refused.
 */
#include "core/page_policy.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/files.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" at the end is refused, while "%41" gives 4 * 16 + 1 = 65,
    // the letter A.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // System calls end a path at a NUL, so the path checked would differ from the path opened.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// One part of a path against another: without case on Windows, as its file systems compare
// names.
bool same_part(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return a == b || CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
#else
  return a == b;
#endif
}

}  // namespace

bool is_own_page_uri(const std::string& uri, const fs::path& ui_dir) {
  const std::string scheme = "file://";
  if (uri.size() < scheme.size() || lower(uri.substr(0, scheme.size())) != scheme) return false;
  std::string rest = uri.substr(scheme.size());
  const size_t end = rest.find_first_of("?#");
  if (end != std::string::npos) rest.resize(end);
  // Host part: empty or localhost.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string host = lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return false;
  auto decoded = percent_decode(rest.substr(slash));
  if (!decoded) return false;
#ifdef _WIN32
  // file:///C:/folder/page.html names C:/folder/page.html.
  if (decoded->size() >= 3 && (*decoded)[0] == '/' && std::isalpha(static_cast<unsigned char>((*decoded)[1])) &&
      (*decoded)[2] == ':') {
    decoded->erase(0, 1);
  }
#endif

  std::error_code ec;
  // The file need not exist: links are resolved in the part that does, and the rest is only
  // normalized.
  const fs::path page = fs::weakly_canonical(path_from_utf8(*decoded), ec);
  if (ec) return false;
  fs::path root = fs::weakly_canonical(ui_dir, ec);
  if (ec || root.empty()) return false;
  if (!root.has_filename()) root = root.parent_path();  // a trailing separator
  auto r = root.begin();
  auto p = page.begin();
  // Compares whole parts, not text: /app/ui-old/a.html is not below /app/ui although the
  // characters match that far.
  for (; r != root.end(); ++r, ++p) {
    if (p == page.end() || !same_part(*p, *r)) return false;
  }
  return p != page.end();  // a file below the folder, not the folder itself
}

bool is_outside_link(const std::string& uri) {
  const std::string l = lower(uri.substr(0, 8));
  return l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:");
}

}  // namespace vesk
