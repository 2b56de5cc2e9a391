// One program per user and data folder under Wine: the named mutex, the command pipe and
// start-up's claim, between real processes (this executable started as children).
#include <aclapi.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/instance_lock.h"
#include "harness.h"
#include "platform/command_socket.h"

namespace fs = std::filesystem;
using vesk::platform::claim_instance;
using vesk::platform::CommandReply;
using vesk::platform::CommandServer;
using vesk::platform::InstanceClaim;
using vesk::platform::send_command;
using win32_test::TempFolder;
using namespace std::chrono_literals;

namespace {

vesk::InstancePlace place_of(const fs::path& dir) { return vesk::instance_place(dir, std::nullopt); }

// The program's answers in the children: who answered, and what a handler does with
// commands that fail or end it.
std::string answer(const std::string& command, HANDLE quit) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  if (command == "show") return "shown by " + pid;
  if (command == "fail") throw std::runtime_error("failed on purpose in " + pid);
  if (command == "quit") {
    SetEvent(quit);
    return "bye from " + pid;
  }
  return "echo " + command + " from " + pid;
}

// A child started without waiting for its end.
class ChildProcess {
 public:
  ChildProcess(const char* name, const fs::path& cwd) {
    const fs::path exe = win32_test::own_executable();
    std::wstring command = L"\"" + exe.native() + L"\" --child ";
    for (const char* c = name; *c; ++c) command += static_cast<wchar_t>(*c);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi_)) {
      pi_ = {};
    }
  }
  ~ChildProcess() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 1);  // when it still runs
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pi_.hProcess != nullptr; }
  DWORD pid() const { return pi_.dwProcessId; }
  // The exit code, or -1 when it has not ended within a minute.
  int wait() {
    DWORD code = 0;
    if (WaitForSingleObject(pi_.hProcess, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi_.hProcess, &code)) {
      return -1;
    }
    return static_cast<int>(code);
  }
  void kill() {
    TerminateProcess(pi_.hProcess, 9);
    WaitForSingleObject(pi_.hProcess, 10000);
  }

 private:
  PROCESS_INFORMATION pi_{};
};

// Starts the program's owner in `dir` and waits until it answers.
std::unique_ptr<ChildProcess> start_owner(const fs::path& dir) {
  auto owner = std::make_unique<ChildProcess>("own_instance", dir);
  REQUIRE(owner->started());
  const vesk::InstancePlace place = place_of(dir);
  const bool answers = win32_test::wait_until(
      [&] { return send_command(place.socket, "ping", 5s).kind == CommandReply::Kind::Answered; }, 30000);
  REQUIRE_MSG(answers, "the owner does not answer");
  return owner;
}

std::string pid_text(const ChildProcess& p) { return std::to_string(p.pid()); }

// A client that connects and then sends what the case says, as a program of ours that hangs
// would: the pipe opened for overlapped reads, so that a read can be waited for with a bound.
class RawClient {
 public:
  explicit RawClient(const fs::path& pipe) {
    // Every instance may have a client for a moment, until the server makes the next.
    for (int tries = 0; tries < 100; ++tries) {
      h_ = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
      if (h_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return;
      WaitNamedPipeW(pipe.c_str(), 1000);
    }
  }
  ~RawClient() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool open() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return h_; }
  bool send(const std::string& bytes) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const bool ok = (WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) ||
                     GetLastError() == ERROR_IO_PENDING) &&
                    GetOverlappedResult(h_, &ov, &n, TRUE) && n == bytes.size();
    CloseHandle(ov.hEvent);
    return ok;
  }
  // What the server sent before it closed the pipe, read for at most `ms`.
  std::string read_all(DWORD ms) {
    std::string out;
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      char buf[512];
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      bool ok = ReadFile(h_, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING;
      if (ok) {
        const ULONGLONG now = GetTickCount64();
        if (WaitForSingleObject(ov.hEvent, now < end ? static_cast<DWORD>(end - now) : 0) != WAIT_OBJECT_0) {
          CancelIoEx(h_, &ov);
        }
        ok = GetOverlappedResult(h_, &ov, &n, TRUE);
      }
      CloseHandle(ov.hEvent);
      if (!ok) return out;  // the end of the pipe, or the time is up
      out.append(buf, n);
    }
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The SID of this process's user.
std::vector<unsigned char> own_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return user;
}

}  // namespace

// The running program of the folder that is the child's current folder, until "quit".
WIN32_CHILD(own_instance) {
  InstanceClaim claim = claim_instance(place_of(fs::current_path()), 10s);
  if (claim.kind != InstanceClaim::Kind::Owner || !claim.server) return 10 + static_cast<int>(claim.kind);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  claim.server->start([quit](const std::string& command) { return answer(command, quit); });
  WaitForSingleObject(quit, 60000);
  return 0;
}

// A start of the program: what the claim gave, as the exit code and in claim.txt.
WIN32_CHILD(claim_once) {
  const InstanceClaim claim = claim_instance(place_of(fs::current_path()), 10s);
  win32_test::write_bytes(fs::current_path() / L"claim.txt", claim.line);
  return static_cast<int>(claim.kind);
}

WIN32_TEST(a_second_start_is_answered_by_the_running_program) {
  TempFolder dir;
  auto owner = start_owner(dir.path());
  ChildProcess second("claim_once", dir.path());
  REQUIRE(second.started());
  CHECK(second.wait() == static_cast<int>(InstanceClaim::Kind::OtherAnswered));
  std::string line;
  CHECK(win32_test::read_bytes(dir / L"claim.txt", line));
  CHECK_MSG(line == "shown by " + pid_text(*owner), line);
  // The owner still answers after the second start has ended.
  const CommandReply reply = send_command(place_of(dir.path()).socket, "status", 10s);
  CHECK_MSG(reply.line == "echo status from " + pid_text(*owner), reply.line);
}

WIN32_TEST(commands_reach_the_running_program_of_their_folder) {
  TempFolder dir, empty, locked;
  auto owner = start_owner(dir.path());
  const std::string pid = pid_text(*owner);
  // A folder whose lock is held by a program that has no pipe yet (one that is starting).
  REQUIRE(vesk::acquire_instance_lock(place_of(locked.path()).lock) == vesk::InstanceLockResult::Acquired);
  const std::string longest(vesk::platform::kCommandLineLimit - 1, 'a');
  const std::string too_long(vesk::platform::kCommandLineLimit, 'a');
  struct Case {
    const char* name;
    const fs::path* folder;
    std::string command;
    bool with_lock;
    CommandReply::Kind kind;
    std::string line;  // for Answered
  };
  const Case cases[] = {
      {"toggle", &dir.path(), "toggle", false, CommandReply::Kind::Answered, "echo toggle from " + pid},
      {"language_with_argument", &dir.path(), "language de", true, CommandReply::Kind::Answered,
       "echo language de from " + pid},
      {"longest_line", &dir.path(), longest, false, CommandReply::Kind::Answered, "echo " + longest + " from " + pid},
      {"line_too_long", &dir.path(), too_long, false, CommandReply::Kind::Answered,
       "error Command too long (at most " + std::to_string(vesk::platform::kCommandLineLimit - 1) + " characters)"},
      {"handler_throws", &dir.path(), "fail", false, CommandReply::Kind::Answered,
       "error failed on purpose in " + pid},
      {"nobody_owns_the_folder", &empty.path(), "toggle", false, CommandReply::Kind::NotRunning, ""},
      {"nobody_owns_the_folder_lock_free", &empty.path(), "toggle", true, CommandReply::Kind::NotRunning, ""},
      // Tried again while the lock is held, then a failure, not "not running".
      {"lock_held_without_pipe", &locked.path(), "toggle", true, CommandReply::Kind::Failed, ""},
      {"lock_held_not_asked", &locked.path(), "toggle", false, CommandReply::Kind::NotRunning, ""},
  };
  for (const Case& c : cases) {
    const vesk::InstancePlace place = place_of(*c.folder);
    const CommandReply reply =
        send_command(place.socket, c.command, 2s, c.with_lock ? std::optional(place.lock) : std::nullopt);
    CHECK_MSG(reply.kind == c.kind, c.name << ": " << static_cast<int>(reply.kind) << " " << reply.line);
    if (c.kind == CommandReply::Kind::Answered) CHECK_MSG(reply.line == c.line, c.name << ": " << reply.line);
  }
}

WIN32_TEST(a_client_without_a_whole_line_is_let_go_at_its_deadline) {
  TempFolder dir;
  auto owner = start_owner(dir.path());
  const vesk::InstancePlace place = place_of(dir.path());
  const char* const sent[] = {"", "tog"};  // nothing, part of a line
  for (const char* bytes : sent) {
    RawClient slow(place.socket);
    REQUIRE_MSG(slow.open(), "[" << bytes << "]");
    if (*bytes) REQUIRE_MSG(slow.send(bytes), bytes);
    // The program gives 2 s for the whole line.
    const std::string told = slow.read_all(30000);
    CHECK_MSG(told == "error No command received: no whole line within 2000 ms\n", "[" << bytes << "] " << told);
  }
}

// On a server in this process that gives each client a minute for its line: while more slow
// clients than there are workers wait, others are answered, and the slow ones are still heard.
WIN32_TEST(slow_clients_do_not_hold_up_others) {
  struct Case {
    const char* name;
    std::string first;  // what the slow clients send at first, never a whole line
  };
  const Case cases[] = {{"send_nothing", ""}, {"send_part_of_a_line", "tog"}};
  for (const Case& c : cases) {
    TempFolder dir;
    const fs::path pipe = place_of(dir.path()).socket;
    CommandServer server(pipe, 60s);
    server.start([](const std::string& command) { return "got " + command; });
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i <= vesk::platform::kCommandWorkers; ++i) {
      slow.push_back(std::make_unique<RawClient>(pipe));
      REQUIRE_MSG(slow.back()->open(), c.name);
      if (!c.first.empty()) REQUIRE_MSG(slow.back()->send(c.first), c.name);
    }
    // Well within the minute that a server that waited for them would hold these.
    for (int i = 0; i < 2 * vesk::platform::kCommandWorkers + 1; ++i) {
      const CommandReply reply = send_command(pipe, "status", 10s);
      CHECK_MSG(reply.kind == CommandReply::Kind::Answered && reply.line == "got status",
                c.name << ": " << reply.line);
    }
    for (auto& client : slow) {
      CHECK_MSG(client->send("gle\n"), c.name);
      const std::string told = client->read_all(30000);
      CHECK_MSG(told == "got " + c.first + "gle\n", c.name << ": " << told);
    }
  }
}

WIN32_TEST(the_end_of_the_owner_lets_the_next_start_own) {
  struct Case {
    const char* name;
    bool killed;  // ended from outside instead of quitting
  };
  const Case cases[] = {{"owner_quits", false}, {"owner_is_killed", true}};
  for (const Case& c : cases) {
    TempFolder dir;
    const vesk::InstancePlace place = place_of(dir.path());
    {
      auto owner = start_owner(dir.path());
      CHECK_MSG(vesk::instance_lock_held(place.lock), c.name);
      if (c.killed) {
        owner->kill();
      } else {
        CHECK_MSG(send_command(place.socket, "quit", 10s).line == "bye from " + pid_text(*owner), c.name);
        CHECK_MSG(owner->wait() == 0, c.name);
      }
    }
    CHECK_MSG(!vesk::instance_lock_held(place.lock), c.name);
    CHECK_MSG(send_command(place.socket, "status", 2s, place.lock).kind == CommandReply::Kind::NotRunning, c.name);
    ChildProcess next("claim_once", dir.path());
    REQUIRE_MSG(next.started(), c.name);
    CHECK_MSG(next.wait() == static_cast<int>(InstanceClaim::Kind::Owner), c.name);
  }
}

WIN32_TEST(each_data_folder_has_its_own_program) {
  TempFolder dir, other;
  fs::create_directories(dir / L"sub");
  const vesk::InstancePlace place = place_of(dir.path());
  // Spellings of one folder name one program; another folder names another.
  struct Case {
    const char* name;
    fs::path folder;
    bool same;
  };
  std::wstring upper = dir.path().native();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  const Case cases[] = {
      {"same_name", dir.path(), true},
      {"trailing_separator", dir.path().native() + L"\\", true},
      {"through_a_subfolder", dir / L"sub" / L"..", true},
      {"other_case", fs::path(upper), true},
      {"other_folder", other.path(), false},
      {"subfolder", dir / L"sub", false},
  };
  for (const Case& c : cases) {
    const vesk::InstancePlace p = place_of(c.folder);
    CHECK_MSG((p.socket == place.socket) == c.same, c.name << ": " << p.socket.string());
    CHECK_MSG((p.lock == place.lock) == c.same, c.name << ": " << p.lock.string());
  }
  CHECK(place.socket.native().rfind(L"\\\\.\\pipe\\vesk-", 0) == 0);
  CHECK(place.lock.native().rfind(L"Local\\vesk-", 0) == 0);

  // A program owns each folder at once.
  auto owner = start_owner(dir.path());
  ChildProcess elsewhere("claim_once", other.path());
  REQUIRE(elsewhere.started());
  CHECK(elsewhere.wait() == static_cast<int>(InstanceClaim::Kind::Owner));
}

WIN32_TEST(pipe_and_lock_are_this_users_alone) {
  TempFolder dir;
  auto owner = start_owner(dir.path());
  const vesk::InstancePlace place = place_of(dir.path());
  RawClient client(place.socket);
  REQUIRE(client.open());
  HANDLE mutex = OpenMutexW(READ_CONTROL | SYNCHRONIZE, FALSE, place.lock.c_str());
  REQUIRE(mutex);
  std::vector<unsigned char> user = own_user();
  PSID own_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  struct Case {
    const char* name;
    HANDLE handle;
    SE_OBJECT_TYPE type;
  };
  const Case cases[] = {{"pipe", client.handle(), SE_FILE_OBJECT}, {"mutex", mutex, SE_KERNEL_OBJECT}};
  for (const Case& c : cases) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(c.handle, c.type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    REQUIRE_MSG(rc == ERROR_SUCCESS, c.name << ": error " << rc);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    CHECK_MSG(GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED), c.name);
    // A DACL (none would let everyone in) with one entry, which allows this user.
    CHECK_MSG(dacl && dacl->AceCount == 1, c.name);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (dacl && dacl->AceCount >= 1 && GetAce(dacl, 0, reinterpret_cast<void**>(&ace))) {
      CHECK_MSG(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, c.name);
      CHECK_MSG(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), own_sid), c.name);
    }
    LocalFree(sd);
  }
  CloseHandle(mutex);
}

// The server's own rules, on a server in this process.
WIN32_TEST(the_server_holds_clients_until_started_and_lets_the_oldest_go) {
  TempFolder dir;
  const fs::path pipe = place_of(dir.path()).socket;
  auto server = std::make_unique<CommandServer>(pipe, 60s);

  // A client before `start` waits for its answer.
  CommandReply early;
  std::atomic<bool> answered{false};
  std::thread client([&] {
    early = send_command(pipe, "early", 30s);
    answered = true;
  });
  Sleep(300);
  CHECK(!answered);
  server->start([](const std::string& command) { return "got " + command; });
  client.join();
  CHECK_MSG(early.kind == CommandReply::Kind::Answered && early.line == "got early", early.line);

  // Of too many connections without a line the oldest is let go; the others stay.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (size_t i = 0; i <= vesk::platform::kPendingConnectionLimit; ++i) {
    silent.push_back(std::make_unique<RawClient>(pipe));
    REQUIRE(silent.back()->open());
  }
  const std::string told = silent.front()->read_all(30000);
  CHECK_MSG(told == "error Overloaded: too many connections; try again\n", "[" << told << "]");
  CHECK(silent[1]->send("late\n"));
  CHECK_MSG(silent[1]->read_all(30000) == "got late\n", "the second oldest");
  // Ending the server lets the rest go.
  server.reset();
  CHECK(silent.back()->read_all(30000).empty());
}

// Every instance of the pipe has a client: a command waits until the server makes the next
// instance (here by hand, as a server would between two clients) and is answered there.
WIN32_TEST(a_command_waits_while_every_instance_of_the_pipe_is_busy) {
  TempFolder dir;
  const fs::path pipe = place_of(dir.path()).socket;
  auto make = [&] {
    return CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  };
  // Waits up to 30 s for a client on `instance`.
  auto accept = [](HANDLE instance) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = ConnectNamedPipe(instance, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      DWORD n = 0;
      if (WaitForSingleObject(ov.hEvent, 30000) != WAIT_OBJECT_0) CancelIoEx(instance, &ov);
      ok = GetOverlappedResult(instance, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
    return ok;
  };
  HANDLE first = make();
  REQUIRE(first != INVALID_HANDLE_VALUE);
  std::thread take_first([&] { accept(first); });
  RawClient holder(pipe);
  take_first.join();
  REQUIRE(holder.open());
  HANDLE probe = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD probe_error = GetLastError();
  CHECK_MSG(probe == INVALID_HANDLE_VALUE && probe_error == ERROR_PIPE_BUSY, "error " << probe_error);
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);

  CommandReply reply;
  std::thread client([&] { reply = send_command(pipe, "status", 30s); });
  Sleep(300);
  HANDLE second = make();
  REQUIRE(second != INVALID_HANDLE_VALUE);
  if (accept(second)) {
    char buf[64];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    const bool read = (ReadFile(second, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) &&
                      WaitForSingleObject(ov.hEvent, 30000) == WAIT_OBJECT_0 &&
                      GetOverlappedResult(second, &ov, &n, FALSE);
    CHECK_MSG(read && std::string(buf, n) == "status\n", std::string(buf, read ? n : 0));
    ResetEvent(ov.hEvent);
    const char answer_line[] = "answered by the second instance\n";
    CHECK((WriteFile(second, answer_line, sizeof answer_line - 1, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) &&
          GetOverlappedResult(second, &ov, &n, TRUE));
    CloseHandle(ov.hEvent);
  }
  client.join();
  CHECK_MSG(reply.kind == CommandReply::Kind::Answered && reply.line == "answered by the second instance",
            static_cast<int>(reply.kind) << " " << reply.line);
  CloseHandle(second);
  CloseHandle(first);
}
