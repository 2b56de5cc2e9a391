#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(LogLevel level);

// One size-rotated log file: records are appended under one lock, flushed before the call
// returns, and the file rolls over to a single ".1" backup when the present size plus the
// record (counted in characters, with its line end) reaches the limit. An empty file never
// rolls over. Each record ends in the system's line end (CR LF on Windows).
class RotatingLogFile {
 public:
  static constexpr std::uint64_t kDefaultLimit = 512000;

  RotatingLogFile(std::filesystem::path path, std::uint64_t limit = kDefaultLimit);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Opens (creating, appending); false when the file cannot be opened.
  bool open(std::string* error = nullptr);
  // Writes one formatted record (without its line end). Never throws; a failure is told on
  // standard error and the record is lost.
  void write_record(const std::string& record);

  const std::filesystem::path& path() const { return path_; }

 private:
  bool roll_over(std::string* error);

  // The file itself, per system (logging_linux.cpp, logging_win32.cpp); called under mu_.
  // A failure gives the system's reason alone (no file name).
  bool open_file(std::string* reason);  // for appending, created when missing
  void close_file();
  bool is_open() const;
  std::uint64_t file_size() const;  // 0 when it cannot be told
  bool append(const std::string& bytes, std::string* reason);
  // Renames the closed file to `backup`, which an earlier backup gives way to; the whole
  // message on failure.
  bool move_to_backup(const std::filesystem::path& backup, std::string* error);

  std::filesystem::path path_;
  std::uint64_t limit_;
  std::mutex mu_;
#ifdef _WIN32
  void* file_ = nullptr;  // the HANDLE, nullptr when closed
#else
  int fd_ = -1;
#endif
};

// Sets up the process log: opens LOG_FILE (throws when it cannot), installs the crash hooks.
void setup_logging();

// Directs all records to `file` (tests); nullptr stops logging.
void set_log_file(RotatingLogFile* file);

// Formats a record line: "YYYY-mm-dd HH:MM:SS LEVEL name: message".
std::string format_record(LogLevel level, std::string_view logger, std::string_view message);

// The lowest level written (INFO unless changed). setup_logging takes it from the environment
// variable VESK_LOG_LEVEL ("debug", "info", "warning" or "error"), so that the recognition
// engine's own lines, which are DEBUG, can be had when a fault needs them.
void set_log_threshold(LogLevel level);
LogLevel log_threshold();
// The level a name stands for ("debug", "info", ...; any case), or nullopt.
std::optional<LogLevel> parse_log_level(std::string_view name);

// Writes one record when its level reaches the threshold. `failure` is rendered on the lines
// after the message.
void log_message(LogLevel level, std::string_view logger, std::string_view message,
                 std::exception_ptr failure = nullptr);

// Describes a failure: its type, its message and where it was caught.
std::string describe_failure(std::exception_ptr failure);

namespace detail {

template <typename T>
std::string arg_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "True" : "False";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream s;
    s << v;
    return s.str();
  }
}

// printf-style: each %s or %d takes the next argument's text; %% is a percent sign.
std::string format_message(std::string_view fmt, const std::string* args, size_t count);

}  // namespace detail

template <typename... Args>
std::string format_log(std::string_view fmt, const Args&... args) {
  const std::string texts[] = {detail::arg_text(args)..., std::string()};
  return detail::format_message(fmt, texts, sizeof...(Args));
}

// A named logger ("vesk", "vesk.api", or a component's name).
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  template <typename... Args>
  void debug(std::string_view fmt, const Args&... args) const {
    log_message(LogLevel::Debug, name_, format_log(fmt, args...));
  }
  template <typename... Args>
  void info(std::string_view fmt, const Args&... args) const {
    log_message(LogLevel::Info, name_, format_log(fmt, args...));
  }
  template <typename... Args>
  void warning(std::string_view fmt, const Args&... args) const {
    log_message(LogLevel::Warning, name_, format_log(fmt, args...));
  }
  template <typename... Args>
  void error(std::string_view fmt, const Args&... args) const {
    log_message(LogLevel::Error, name_, format_log(fmt, args...));
  }
  template <typename... Args>
  void critical(std::exception_ptr failure, std::string_view fmt, const Args&... args) const {
    log_message(LogLevel::Critical, name_, format_log(fmt, args...), failure);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

const Logger& log_vesk();  // start-up and crash hooks
const Logger& log_api();   // the host object

}  // namespace vesk
