/*
 * Turns log calls into single text records and appends them to one size-limited file that is
 * rolled over to a backup. A record passes the threshold check in log_message, is stamped by
 * format_record, and reaches write_record, which does its file work under the file's mutex. The
 * threshold and the current file are process-wide atomics, so log_message reads them without a
 * lock. Until setup_logging has opened and installed a file, records are silently dropped.
 */
#include "core/logging.h"

#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "core/files.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/platform_name.h"
#include "core/text.h"

namespace vesk {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "INFO";
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uint64_t limit)
    : path_(std::move(path)), limit_(limit) {}

RotatingLogFile::~RotatingLogFile() { close_file(); }

// Opening an already open file succeeds and changes nothing, so repeated calls are harmless.
bool RotatingLogFile::open(std::string* error) {
  std::lock_guard lock(mu_);
  if (is_open()) return true;
  std::string reason;
  if (!open_file(&reason)) {
    if (error) *error = "cannot open " + path_to_utf8(path_) + ": " + reason;
    return false;
  }
  return true;
}

// Runs with mu_ already held by write_record and takes no lock itself. `error` must point to an
// empty string, because emptiness is how success is judged here.
bool RotatingLogFile::roll_over(std::string* error) {
  close_file();
  std::filesystem::path backup = path_;
  // Appends to the whole name, so "a.log" becomes "a.log.1" rather than losing its extension.
  backup += ".1";
  move_to_backup(backup, error);
  // Whatever happened above, logging goes on into a file under the log file's name.
  std::string reason;
  // A failed move keeps its own message even when reopening fails too, since it came first.
  if (!open_file(&reason) && error->empty()) *error = "cannot reopen " + path_to_utf8(path_) + ": " + reason;
  return error->empty();
}

void RotatingLogFile::write_record(const std::string& record) {
  // The line ending is added before measuring, so it counts towards the limit.
  const std::string line = record + LINE_END;
  std::string error;
  {
    std::lock_guard lock(mu_);
    // An earlier failure to open is retried with each record, so logging resumes once the file can
    // be opened.
    if (!is_open()) open_file(nullptr);
    if (is_open()) {
      const std::uint64_t size = file_size();
      // With a limit of 100, a size of 90 and a line counting 10, 90 + 10 >= 100 rolls over first.
      // An empty file is never rolled over, so a line longer than the limit is still written.
      if (size > 0 && size + count_chars(line) >= limit_) roll_over(&error);
    }
    if (error.empty()) {
      std::string reason;
      if (!is_open()) {
        error = "log file " + path_to_utf8(path_) + " is not open";
      } else if (!append(line, &reason)) {
        error = "cannot write " + path_to_utf8(path_) + ": " + reason;
      }
    }
  }
  // Reported on stderr after the mutex is released; going through the logger would lead back into
  // this method.
  if (!error.empty()) {
    std::fprintf(stderr, "--- Logging error ---\n%s\nRecord lost: %s\n", error.c_str(), record.c_str());
  }
}

namespace {

// Not owned: the installed file must outlive every log call that may load this pointer.
std::atomic<RotatingLogFile*> g_log_file{nullptr};
std::atomic<LogLevel> g_threshold{LogLevel::Info};

}  // namespace

void set_log_file(RotatingLogFile* file) { g_log_file.store(file); }

void set_log_threshold(LogLevel level) { g_threshold.store(level); }

LogLevel log_threshold() { return g_threshold.load(); }

std::optional<LogLevel> parse_log_level(std::string_view name) {
  std::string lower;
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Critical}) {
    std::string known = level_name(level);
    for (char& c : known) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == known) return level;
  }
  if (lower == "warn") return LogLevel::Warning;
  return std::nullopt;
}

std::string format_record(LogLevel level, std::string_view logger, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = stamp;
  out += ' ';
  out += level_name(level);
  out += ' ';
  out += logger;
  out += ": ";
  out += message;
  return out;
}

namespace detail {

// Arguments arrive as text, so %s and %d act alike. "%d%% of %s" with "5" and "x" gives "5% of x";
// with only "5" it gives "5% of %s", as a placeholder without an argument is copied unchanged.
// Surplus arguments are ignored.
std::string format_message(std::string_view fmt, const std::string* args, size_t count) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      const char spec = fmt[i + 1];
      if (spec == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((spec == 's' || spec == 'd') && next < count) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

}  // namespace detail

// Rethrows the stored failure because its type and message can only be reached from a catch block.
// A thrown int has no message, so the result ends in "int: ".
std::string describe_failure(std::exception_ptr failure) {
  if (!failure) return "";
  std::string type = "unknown";
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : typeid(e).name();
    // The demangler allocates the name with malloc, so it is freed here, after `type` has copied
    // it; freeing null is harmless.
    std::free(name);
  } catch (...) {
    const std::type_info* ti = abi::__cxa_current_exception_type();
    if (ti) {
      int status = 0;
      char* name = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
      type = status == 0 && name ? name : ti->name();
      std::free(name);
    }
  }
  return "Failure (most recent): " + type + ": " + message;
}

void log_message(LogLevel level, std::string_view logger, std::string_view message,
                 std::exception_ptr failure) {
  // Relies on the enumerators being numbered in rising severity; a level equal to the threshold is
  // logged.
  if (static_cast<int>(level) < static_cast<int>(g_threshold.load())) return;
  RotatingLogFile* file = g_log_file.load();
  if (!file) return;
  std::string record = format_record(level, logger, message);
  if (failure) {
    record += LINE_END;
    record += describe_failure(failure);
  }
  file->write_record(record);
}

// Built on first use, so it is ready even for code that logs during static initialisation.
const Logger& log_vesk() {
  static const Logger l("vesk");
  return l;
}

const Logger& log_api() {
  static const Logger l("vesk.api");
  return l;
}

namespace {

[[noreturn]] void terminate_hook() {
  // The process-wide crash hook: a failure that nothing caught on any path that ends in
  // std::terminate.
  if (auto failure = std::current_exception()) {
    log_vesk().critical(failure, "Unhandled exception");
  } else {
    log_message(LogLevel::Critical, "vesk", "Unhandled exception (terminate without a failure)");
  }
  // A terminate handler must not return; _Exit ends the process without running destructors or
  // atexit handlers.
  std::_Exit(1);
}

}  // namespace

void setup_logging() {
  static RotatingLogFile file(app_paths().log_file);
  std::string error;
  // Thrown before anything is installed, so a failed setup leaves the log file pointer and
  // terminate handler as they were.
  if (!file.open(&error)) throw std::runtime_error(error);
  set_log_file(&file);
  std::set_terminate(terminate_hook);
  // Read after the file is installed, so that the warning about an unknown level has somewhere to
  // go. An empty value counts as unset.
  if (const char* wanted = std::getenv("VESK_LOG_LEVEL"); wanted && *wanted) {
    if (const auto level = parse_log_level(wanted)) {
      set_log_threshold(*level);
    } else {
      log_vesk().warning("VESK_LOG_LEVEL=%s is not debug, info, warning or error; the log keeps INFO and above",
                         wanted);
    }
  }
}

}  // namespace vesk
