#pragma once

// Windows only: who this program runs as, and objects that only that user may open. The
// instance lock (instance_lock_win32.cpp) and the command pipe (platform/command_pipe_win32.cpp)
// are made with these.

#include <windows.h>

#include <string>

namespace vesk {

// The user of this process's token as a SID string ("S-1-5-21-..."); empty with the reason in
// *error when the token cannot be read.
std::wstring this_user_sid(std::string* error = nullptr);

// Whether the process `pid` runs as this process's user; false with the reason in *why when it
// does not or cannot be told (the process ended, its token is closed to us).
bool process_is_this_user(DWORD pid, std::string* why);

// Security attributes whose descriptor grants everything to this process's user and nothing
// to anyone else (a protected DACL with one entry: inherited entries do not apply).
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();  // throws std::runtime_error with the reason when it cannot be built
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vesk
