#pragma once

// `vesk --transcribe FILE [--model DIR] [--language CODE]`: prints the text of a WAV file
// and exits, without a window, a paste or a history entry.

#include <optional>

namespace vesk {

// When the arguments ask for a file's transcription, runs it and returns the exit status
// (0: the text is on standard output; 1: one line on standard error says why not; 2: the
// arguments are wrong). Nothing when they ask for something else.
std::optional<int> run_transcribe_command(int argc, char** argv);

}  // namespace vesk
