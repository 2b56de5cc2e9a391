#pragma once

// The program's command line, and the running program's answers to the commands that
// `vesk --toggle` and friends send it through the command socket.

#include <string>
#include <vector>

namespace vesk {

class Api;

struct CommandLine {
  enum class Kind {
    Run,     // no option: start the program (or show the running one's window)
    Remote,  // send `command` to the running program
    Help,
    Bad,     // `error` says what is wrong
  } kind = Kind::Run;
  std::string command;  // Remote: toggle, start, stop, cancel, status or "language CODE"
  std::string error;
  bool background = false;  // Run: --background, the settings window stays hidden (a start at login)
};

// The arguments after the program's name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help.
std::string usage_text();

// The running program's answer to one line from the command socket: "ok TEXT" or
// "error TEXT". Commands: toggle, start, stop, cancel, status, "language CODE", and show (raises the settings
// window; what a second start sends).
std::string answer_command(Api& api, const std::string& line);

// What a client does with an answer: the exit status and the line to print (without the
// "ok"/"error" word).
struct AnswerOutcome {
  int status = 1;
  std::string text;
};
AnswerOutcome answer_outcome(const std::string& answer);

}  // namespace vesk
