#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_facades.h"

namespace vesk {

// How long a caller waits for an answer of the accessibility bus before it goes on without it.
inline constexpr std::chrono::milliseconds kFocusAnswerLimit{300};
// How many characters before the caret a text field is asked for.
inline constexpr long kCharsBeforeCaret = 200;
// The helper program's name, beside the executable (or in the package's libexec folder).
inline constexpr const char* kFocusHelperName = "vesk-focus";

// The focused object from the desktop's accessibility bus (AT-SPI through libatspi). libatspi
// keeps one bus connection per process, which GTK's own accessibility bridge in this process
// serves on the main loop; so the questions go to a helper program (platform/atspi_helper.cpp)
// that has libatspi to itself, on its standard input, and each answer is awaited for at most
// kFocusAnswerLimit (the helper's D-Bus calls have short timeouts of their own). The helper is
// started on first use and again when it has ended (at most every few seconds). Without an
// accessibility bus, or without the helper, every answer is nothing.
class AtspiFocus : public FocusedField {
 public:
  // `env`: variables the helper gets in place of (or beside) this process's own.
  explicit AtspiFocus(std::filesystem::path helper, std::map<std::string, std::string> env = {});
  ~AtspiFocus() override;
  AtspiFocus(const AtspiFocus&) = delete;
  AtspiFocus& operator=(const AtspiFocus&) = delete;

  std::optional<FocusedObject> focused() override;
  std::optional<std::string> text_before_caret(std::uint64_t handle, long max_chars) override;

 private:
  // Sends one question and waits for its answer line; nothing on a timeout or a failure.
  std::optional<std::string> ask(const std::string& question);
  bool start_helper();  // with mu_ held
  void stop_helper();   // with mu_ held

  std::mutex mu_;  // one question at a time
  std::filesystem::path helper_;
  std::vector<std::string> env_;  // the helper's environment
  int pid_ = -1;
  int socket_ = -1;  // both ways
  std::string received_;
  std::uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point next_start_{};
};

// The helper beside `exe_dir`'s executable, or in the package's libexec folder.
std::filesystem::path focus_helper_path(const std::filesystem::path& exe_dir);

}  // namespace vesk
