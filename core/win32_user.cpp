/*
 * Reads user SIDs from process tokens and builds on them a check that another process has the same
 * user, and security attributes for that user alone. Both go through token_user, whose buffer
 * holds the SID that the other helpers point into. Failures travel as a reason text until the
 * OwnerOnlySecurity constructor turns one into an exception.
 */
#include "core/win32_user.h"

#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/files.h"
#include "core/win32_error.h"

namespace vesk {

namespace {

// OpenProcess reports failure with a null handle, which is not to be closed.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of `process` (its SID points into the returned buffer); empty on failure.
std::vector<unsigned char> token_user(HANDLE process, std::string* why) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    *why = "cannot open its token: " + windows_error_text(GetLastError());
    return {};
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  // This call is expected to fail: without a buffer it only reports the size needed, as a SID
  // varies in length.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : sizeof(TOKEN_USER));
  if (!GetTokenInformation(raw, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    *why = "cannot read its token: " + windows_error_text(GetLastError());
    return {};
  }
  return buffer;
}

// The result points into `user`, so the vector must outlive it and stay unresized; it must not be
// empty either.
PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = path_to_utf8(std::filesystem::path(text));
  LocalFree(text);
  return out;
}

}  // namespace

std::wstring this_user_sid(std::string* error) {
  std::string why;
  std::vector<unsigned char> user = token_user(GetCurrentProcess(), &why);
  wchar_t* text = nullptr;
  // An empty buffer stops the test before sid_of reads it, and the reason is then the one
  // token_user gave.
  if (user.empty() || !ConvertSidToStringSidW(sid_of(user), &text)) {
    if (error) *error = "cannot tell this program's user: " + (user.empty() ? why : windows_error_text(GetLastError()));
    return L"";
  }
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// `why` must not be null here, unlike the optional `error` of this_user_sid.
bool process_is_this_user(DWORD pid, std::string* why) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    *why = "cannot open process " + std::to_string(pid) + ": " + windows_error_text(GetLastError());
    return false;
  }
  std::vector<unsigned char> theirs = token_user(process.get(), why);
  if (theirs.empty()) return false;
  std::vector<unsigned char> ours = token_user(GetCurrentProcess(), why);
  if (ours.empty()) return false;
  // SIDs are compared by content, as each lies in its own buffer.
  if (!EqualSid(sid_of(theirs), sid_of(ours))) {
    *why = "user " + sid_text(sid_of(theirs)) + " is not this program's user";
    return false;
  }
  return true;
}

OwnerOnlySecurity::OwnerOnlySecurity() {
  std::string error;
  const std::wstring sid = this_user_sid(&error);
  if (sid.empty()) throw std::runtime_error(error);
  // P: the DACL is protected (nothing inherited joins it); one entry: all access for the user.
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  // For the user S-1-5-21-7 the text is "D:P(A;;GA;;;S-1-5-21-7)".
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                            nullptr)) {
    throw std::runtime_error("cannot build the security descriptor: " + windows_error_text(GetLastError()));
  }
  attributes_.nLength = sizeof attributes_;
  // Only a pointer is stored, so this object must live until the call that takes attributes() has
  // returned.
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_) LocalFree(descriptor_);
}

}  // namespace vesk
