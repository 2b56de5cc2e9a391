// The file a download streams into: every byte lands at its place, and a failed write leaves a
// whole beginning of the stream.
#include "models/part_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <string>

#include "tests/support/test_support.h"

namespace vesk::test {
namespace {

// Bytes without a short period, so that a piece written at the wrong place shows.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes `data` in pieces of the given sizes, taken in turn.
void write_in_pieces(PartFile& f, const std::string& data, const std::vector<std::size_t>& pieces) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    f.write_all(data.data() + at, n);
    at += n;
  }
}

void write_file(const fs::path& p, const std::string& s) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(s.data(), 1, s.size(), f), s.size());
  std::fclose(f);
}

TEST(PartFile, KeepsTheBeginningAndPlacesEveryPieceAfterIt) {
  TempDir dir;
  const std::string old = noise(3 << 20, 1);
  const std::string fresh = noise((5 << 20) + 777, 2);
  struct Case {
    std::size_t keep;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {65536}},
      {0, {1, 1000003, 7}},
      {12345, {65536, 3}},
      {1 << 20, {(1 << 20) + 1}},
      {3 << 20, {4 << 20}},  // the whole old file, then pieces larger than a block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep) + ", first piece " + std::to_string(c.pieces[0]));
    const fs::path p = dir.path() / "model.part";
    write_file(p, old);
    std::string seen;
    PartFile f(p, static_cast<std::int64_t>(c.keep), [&](const char* d, std::size_t n) { seen.append(d, n); });
    write_in_pieces(f, fresh, c.pieces);
    f.sync_and_close();
    EXPECT_TRUE(read_text(p) == old.substr(0, c.keep) + fresh);
    EXPECT_TRUE(seen == fresh) << "the reader saw " << seen.size() << " bytes";
  }
}

TEST(PartFile, ARestartDropsEverythingWrittenBefore) {
  TempDir dir;
  const fs::path p = dir.path() / "model.part";
  std::string seen;
  PartFile f(p, 0, [&](const char* d, std::size_t n) { seen.append(d, n); });
  write_in_pieces(f, noise(9 << 20, 3), {65536});  // blocks still on their way to the disk
  f.restart_at(0);
  seen.clear();  // the reader is done with the earlier bytes
  const std::string again = noise((2 << 20) + 5, 4);
  write_in_pieces(f, again, {65536});
  f.sync_and_close();
  EXPECT_TRUE(read_text(p) == again);
  EXPECT_TRUE(seen == again) << "the reader saw " << seen.size() << " bytes";
}

// An attempt that ends without the final flush (the connection dropped, a cancel) still leaves
// every byte it received, so a resume fetches none of them again.
TEST(PartFile, ClosingWithoutTheFlushStillWritesEverything) {
  TempDir dir;
  const fs::path p = dir.path() / "model.part";
  const std::string data = noise((3 << 20) + 4321, 5);
  {
    PartFile f(p, 0);
    write_in_pieces(f, data, {65536, 100});
  }
  EXPECT_TRUE(read_text(p) == data);
}

// A slow line fills a block slowly; what came reaches the file all the same, long before the
// block is full, so that a crash of the program loses little.
TEST(PartFile, ASlowStreamReachesTheFileBeforeABlockIsFull) {
  TempDir dir;
  const fs::path p = dir.path() / "model.part";
  const std::string data = noise(2000, 7);
  PartFile f(p, 0);
  f.write_all(data.data(), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  f.write_all(data.data() + 1000, 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::file_size(p) < 2000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(read_text(p) == data);
  f.sync_and_close();
}

// A file size limit makes a write fail as on a full disk. The failure is reported, and the file
// holds exactly the bytes that fitted: no later block lands after a gap.
TEST(PartFile, AFailedWriteLeavesAWholeBeginningAndIsReported) {
  TempDir dir;
  const fs::path p = dir.path() / "model.part";
  const std::string data = noise(6 << 20, 6);
  const rlim_t limit = (5 << 19) + 123;  // 2.5 MB and a bit: inside a block
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string error = "no failure";
    try {
      PartFile f(p, 0);
      write_in_pieces(f, data, {65536});
      f.sync_and_close();
    } catch (const std::exception& e) {
      error = e.what();
    }
    (void)!::write(report[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string error;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  EXPECT_NE(error.find(p.string()), std::string::npos) << error;
  EXPECT_TRUE(read_text(p) == data.substr(0, limit)) << fs::file_size(p);
}

}  // namespace
}  // namespace vesk::test
