/*
 * Turns the program's arguments into one request and, inside the running program, answers such
 * requests. parse_command_line reduces the arguments to a CommandLine, whose command text main
 * sends over the command socket. There answer_command acts on the dictation session or the
 * settings window and replies with a line that starts with "ok" or "error". Back in the sending
 * process, answer_outcome splits that reply into an exit status and the text to print. The command
 * words and the two reply prefixes are the contract between both processes, so the two ends have
 * to change together.
 */
#include "app/commands.h"

#include <cctype>

#include "app/api.h"
#include "dictation/catalogue.h"

namespace vesk {

namespace {

// Each word serves twice: with "--" in front it is the option, and bare it is the line sent to the
// running program. A new entry therefore also needs a branch in answer_command.
constexpr const char* kCommands[] = {"toggle", "start", "stop", "cancel", "status"};

// A piece of a client's line fit to repeat in an answer: printable ASCII, short.
std::string quoted(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // At most 40 characters are kept, then "..." marks the cut. Other bytes become '?', so a
    // multi-byte UTF-8 character shows as several question marks.
    if (out.size() >= 40) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  return "'" + out + "'";
}

// "Transcribing..." -> "transcribing".
std::string phase_of(const std::string& pill_text) {
  for (const char* phase : {"Transcribing", "Processing"}) {
    if (pill_text.rfind(phase, 0) == 0) {
      std::string p = phase;
      // std::tolower is undefined for negative values other than EOF, hence the detour through
      // unsigned char.
      p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
      return p;
    }
  }
  return "busy";
}

// The order decides the word when several conditions hold: an active recording wins over the
// pill's text, and the closing flag counts only while the pill is empty.
std::string state_of(Api& api) {
  if (api._dictation._is_recording) return "recording";
  const std::string pill = api._windows.pill_text();
  if (!pill.empty()) return phase_of(pill);
  if (api._dictation._is_closing) return "transcribing";
  return "idle";
}

// Explains a start that returned false. A recording still being closed is named first; otherwise
// the windows' last status is given as the reason, if there is one.
std::string not_started(Api& api) {
  if (api._dictation._is_closing) return "error Busy: the last recording is still being closed; try again";
  const std::string status = api._windows.last_status();
  return "error Not started" + (status.empty() ? std::string() : ": " + status);
}

}  // namespace

static std::string known_codes() {
  std::string out;
  for (const auto& l : languages()) out += (out.empty() ? "" : ", ") + l.code;
  return out;
}

// Reads from left to right and returns at the first help request or error, so an unknown option
// before --help is still reported as Bad. With no arguments the default kind, Run, is returned.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return {CommandLine::Kind::Help, "", ""};
    if (arg == "--background") {
      if (cl.kind == CommandLine::Kind::Remote) {
        // The command is cut at its first space to recover the option's name: "language de" is
        // reported as --language.
        return {CommandLine::Kind::Bad, "", "--" + cl.command.substr(0, cl.command.find(' ')) + " and --background cannot be combined"};
      }
      cl.background = true;
      continue;
    }
    if (arg == "--language") {
      if (cl.background) return {CommandLine::Kind::Bad, "", "--background and --language cannot be combined"};
      if (cl.kind == CommandLine::Kind::Remote) {
        return {CommandLine::Kind::Bad, "", "--" + cl.command.substr(0, cl.command.find(' ')) + " and --language cannot be combined"};
      }
      if (i + 1 >= args.size()) return {CommandLine::Kind::Bad, "", "--language needs a language code, such as de"};
      // Takes the next argument whatever it looks like, so "--language --help" is refused as an
      // unknown code instead of showing the help.
      const std::string& code = args[++i];
      // Checked here too, so the line sent to the running program is always a known code.
      if (!find_language(code)) {
        return {CommandLine::Kind::Bad, "", "unknown language code " + quoted(code) + " (known: " + known_codes() + ")"};
      }
      if (cl.background) return {CommandLine::Kind::Bad, "", "--background and --language cannot be combined"};
      cl.kind = CommandLine::Kind::Remote;
      cl.command = "language " + code;
      continue;
    }
    bool known = false;
    for (const char* c : kCommands) {
      if (arg == std::string("--") + c) {
        known = true;
        if (cl.background) return {CommandLine::Kind::Bad, "", "--background and " + arg + " cannot be combined"};
        // Repeating the same option is accepted, while two different ones are refused. After
        // "--language de" the stored command is "language de", which differs from each word in
        // kCommands, so that mix is refused too.
        if (cl.kind == CommandLine::Kind::Remote && cl.command != c) {
          return {CommandLine::Kind::Bad, "", "--" + cl.command.substr(0, cl.command.find(' ')) + " and " + arg +
                                                  " cannot be combined"};
        }
        cl.kind = CommandLine::Kind::Remote;
        cl.command = c;
      }
    }
    if (!known) return {CommandLine::Kind::Bad, "", "unknown option " + quoted(arg)};
  }
  return cl;
}

std::string usage_text() {
  return "Usage: vesk [--background]\n"
         "       vesk [--toggle | --start | --stop | --cancel | --status | --language CODE]\n"
         "       vesk --transcribe FILE [--model DIR] [--language CODE]\n"
         "\n"
         "Without an option, starts VESK (or shows the settings window of the running one).\n"
         "  --background\n"
         "             start without showing the settings window (as at login) where a tray\n"
         "             icon can bring it back: open it from the tray icon, by starting `vesk`\n"
         "             again, or it opens by itself when the hotkey finds no speech model\n"
         "The options talk to the running VESK and return at once:\n"
         "  --toggle   start a recording, or stop it and paste the text\n"
         "  --start    start a recording\n"
         "  --stop     stop the recording and paste the text\n"
         "  --cancel   drop the recording without transcribing it\n"
         "  --status   print what VESK is doing and its last status\n"
         "  --language CODE\n"
         "             dictate in this language from now on (a code such as en, de, fr,\n"
         "             or auto to detect it)\n"
         "Bind `vesk --toggle` to a key in your desktop's keyboard settings to dictate from\n"
         "any application.\n"
         "--transcribe prints the text of a WAV file with the configured speech model (or the\n"
         "model folder given) and ends; it needs no running VESK.\n";
}

std::string answer_command(Api& api, const std::string& line) {
  DictationSession& d = api._dictation;
  if (line == "toggle") {
    // Stopping is tried first, so a toggle during a recording never reaches start. The late-press
    // check must also come before start, or a press meant to end a recording that has just stopped
    // would begin a new one.
    if (d.stop()) return "ok Stopped; transcribing";
    if (d.late_stop_press()) return "ok Already stopped; transcribing";
    if (d.start()) return "ok Recording";
    // start can return false while a recording is on; the caller's wish is then met, so this is no
    // error.
    if (d._is_recording) return "ok Recording";
    return not_started(api);
  }
  if (line == "start") {
    if (d.start() || d._is_recording) return "ok Recording";
    return not_started(api);
  }
  // Having nothing to stop or cancel is still an "ok" answer, so the client exits with 0.
  if (line == "stop") return d.stop() ? "ok Stopped; transcribing" : "ok Not recording";
  if (line == "cancel") return d.cancel() ? "ok Cancelled" : "ok Not recording";
  if (line == "status") {
    const std::string status = api._windows.last_status();
    // The escaped bytes are an em dash in UTF-8, giving for example "ok recording" followed by the
    // dash and the last status.
    return "ok " + state_of(api) + (status.empty() ? "" : " \xE2\x80\x94 " + status);
  }
  if (line.rfind("language ", 0) == 0) {
    // 9 is the length of "language " with its space, so "language de" passes on "de". A result
    // without a code means the change was refused, and problem holds the reason.
    const LanguageStep step = d.change_language(line.substr(9));
    if (!step.code) return "error " + step.problem;
    return "ok Language: " + language_name(*step.code) + " (" + *step.code + ")";
  }
  if (line == "show") {
    auto window = api._windows.settings();
    if (!window) return "error The settings window is not there yet";
    window->show();
    return "ok Settings window shown";
  }
  return "error Unknown command " + quoted(line) + " (known: toggle, start, stop, cancel, status, language, show)";
}

// "ok Recording" gives status 0 and "Recording"; "error Busy" gives 1 and "Busy". A line with
// neither prefix counts as a failure and is shown shortened by quoted. The status becomes the
// client's exit status, and main prints failures to stderr.
AnswerOutcome answer_outcome(const std::string& answer) {
  if (answer.rfind("ok ", 0) == 0) return {0, answer.substr(3)};
  if (answer == "ok") return {0, ""};
  if (answer.rfind("error ", 0) == 0) return {1, answer.substr(6)};
  return {1, "unexpected answer " + quoted(answer)};
}

}  // namespace vesk
