// `vesk --toggle` and the other commands, run as the real program against a running one on a
// virtual desktop, and without one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "core/json_text.h"
#include "tests/e2e/dictation_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

const std::string kNoModelStatus = "No model installed \xE2\x80\x94 open settings to download one";

struct VeskRun {
  std::string out;  // standard output and error
  int status = -1;
};

// Runs the program of `dir` with `args`, as a user's shell would.
VeskRun vesk(const fs::path& dir, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1; echo \"status=$?\"",
                                (dir / "vesk").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutput r = capture_command(argv, env);
  VeskRun run;
  const size_t at = r.out.rfind("status=");
  if (at == std::string::npos) return {r.out, -1};
  run.out = r.out.substr(0, at);
  run.status = std::stoi(r.out.substr(at + 7));
  return run;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST(CommandLine, WithoutARunningProgramEachCommandSaysSoAndFails) {
  TempDir dir;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir / "vesk");
  TempDir runtime;
  for (const char* option : {"--toggle", "--start", "--stop", "--cancel", "--status"}) {
    for (const auto& env : {std::map<std::string, std::string>{},
                            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime.path().string()}}}) {
      const VeskRun r = vesk(dir.path(), {option}, env);
      EXPECT_EQ(r.out, "VESK is not running\n") << option;
      EXPECT_EQ(r.status, 1) << option;
    }
  }
  const VeskRun language = vesk(dir.path(), {"--language", "de"});
  EXPECT_EQ(language.out, "VESK is not running\n");
  EXPECT_EQ(language.status, 1);
  // Nothing was started or written on the way.
  EXPECT_FALSE(fs::exists(dir / "vesk.log"));
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  const VeskRun bad = vesk(dir.path(), {"--frobnicate"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out.rfind("vesk: unknown option '--frobnicate'\n\nUsage: vesk", 0), 0u) << bad.out;
  // A code that is no language never reaches a program.
  const VeskRun unknown = vesk(dir.path(), {"--language", "klingon"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out.rfind("vesk: unknown language code 'klingon' (known: auto, en, es, fr, de,", 0), 0u) << unknown.out;
  const VeskRun help = vesk(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--toggle"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Usage: vesk [--background]\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  --background\n             start without showing the settings window"), std::string::npos)
      << help.out;
}

TEST(CommandLine, EachCommandAnswersFromTheRunningProgram) {
  VirtualDesktop desktop;
  AppSetup setup;
  setup.speech_model = false;
  RunningApp app(desktop, setup);
  ASSERT_TRUE(app.wait_status(kNoModelStatus, 0, 60s)) << app.diagnostics();

  struct Case {
    const char* option;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"--status", "idle \xE2\x80\x94 " + kNoModelStatus + "\n", 0},
      {"--start", "Not started: No model loaded \xE2\x80\x94 install one first\n", 1},
      {"--toggle", "Not started: No model loaded \xE2\x80\x94 install one first\n", 1},
      {"--stop", "Not recording\n", 0},
      {"--cancel", "Not recording\n", 0},
      {"--status", "idle \xE2\x80\x94 No model loaded \xE2\x80\x94 install one first\n", 0},
  };
  for (const auto& c : cases) {
    const VeskRun r = vesk(app.dir(), {c.option}, desktop.env());
    EXPECT_EQ(r.out, c.out) << c.option;
    EXPECT_EQ(r.status, c.status) << c.option;
  }
  // The spoken language of the running program, saved in its settings.
  const VeskRun language = vesk(app.dir(), {"--language", "de"}, desktop.env());
  EXPECT_EQ(language.out, "Language: German (de)\n");
  EXPECT_EQ(language.status, 0);
  EXPECT_EQ(Json::parse(read_text(app.dir() / "config.json"))["language"], "de");
  // The socket, in a private folder of the runtime folder (the virtual desktop's sound server
  // set one up), else of the data folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path run_dir = runtime && *runtime ? fs::path(runtime) / "vesk" : app.dir() / "run";
  EXPECT_EQ(mode_of(run_dir), 0700u);
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(run_dir)) {
    if (e.path().extension() == ".sock") {
      ++sockets;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_EQ(sockets, 1);
  EXPECT_FALSE(app.wait_exit(0ms)) << "the program ended";
}

// Start-ups at the same moment: exactly one runs, every other one reaches it and ends.
TEST(CommandLine, SimultaneousStartsLeaveExactlyOneProgram) {
  VirtualDesktop desktop;
  TempDir dir;
  fs::copy_file(fs::path(VESK_BINARY_DIR) / "vesk", dir / "vesk");
  fs::copy(fs::path(VESK_BINARY_DIR) / "ui", dir / "ui", fs::copy_options::recursive);
  TempDir runtime;
  auto env = desktop.env();
  env["XDG_RUNTIME_DIR"] = runtime.path().string();
  std::vector<std::unique_ptr<ChildProcess>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{(dir / "vesk").string()}, env));
  int ended = 0;
  ChildProcess* running = nullptr;
  for (auto& p : starts) {
    if (auto status = p->wait_for(20s)) {
      EXPECT_EQ(*status, 0);
      ++ended;
    } else {
      running = p.get();
    }
  }
  EXPECT_EQ(ended, 3);
  ASSERT_TRUE(running);
  const VeskRun status = vesk(dir.path(), {"--status"}, env);
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.out.rfind("idle", 0), 0u) << status.out;
}

}  // namespace
}  // namespace vesk::test
