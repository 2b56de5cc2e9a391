#pragma once

// The operations that the settings page may call, by name. This table is the only way from a
// page into the host object: a name that begins with an underscore cannot be written into it
// (the build fails), so host fields and internal operations stay out of the page's reach.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace vesk {

class Api;

// A page-callable name, checked while compiling.
class PageName {
 public:
  consteval PageName(const char* name) : name_(name) {  // NOLINT: implicit on purpose
    if (name[0] == '\0' || name[0] == '_') throw "page-callable names never begin with '_'";
  }
  constexpr const char* c_str() const { return name_; }

 private:
  const char* name_;
};

// Malformed page call: unknown name or arguments that do not fit the operation.
struct PageCallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ExposedOperation {
  PageName name;
  // Converts the page's argument list (a JSON array) and runs the operation; throws
  // PageCallError when the arguments do not fit.
  Json (*call)(Api& api, const Json& args);
};

std::span<const ExposedOperation> exposed_operations();

// Runs the operation `name` with the page's arguments. Throws PageCallError for an unknown
// name or unfitting arguments; whatever the operation itself throws passes through.
Json call_exposed(Api& api, std::string_view name, const Json& args);

}  // namespace vesk
