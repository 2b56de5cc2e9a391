// Download throughput of a language-model job (pinned listing, SHA-256 while streaming,
// flushed to disk) against the curl command-line tool, both fetching the same 200 MB file from
// the same local server in the same run. curl leaves its file in the page cache; the job must
// have it on the disk before it is installed, so curl is also timed with the same flush after
// it (`sync FILE`), the fair baseline on a link faster than the disk. And the bytes a resume after a connection dropped at
// half the file costs, over the file's size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "models/downloads.h"
#include "models/hub.h"
#include "postprocess/llm_catalogue.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

using namespace vesk;
using namespace vesk::test;

namespace {

constexpr std::int64_t kSize = 200LL * 1000 * 1000;
const std::string kRepo = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
const std::string kFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
const std::string kName = "qwen2.5-1.5b";

// One job to its end; its finished result's error, or nothing on success.
Json run_job(int tries) {
  DownloadTables tables;
  tables.timeouts.final_pause = 0;
  tables.timeouts.tries = tries;
  accept_download(tables, ModelKind::Language, kName);
  run_llm_download(tables, kName);
  return tables.done[kName]["error"];
}

bool installed_whole() {
  std::error_code ec;
  return fs::file_size(llm_model_file(kName), ec) == static_cast<std::uintmax_t>(kSize) && !ec;
}

// Runs a shell command that fetches the file to `out`; its seconds, or nothing when it failed
// or left another size. The file is removed afterwards.
std::optional<double> timed_fetch(const std::string& cmd, const fs::path& out) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = std::system(cmd.c_str()) == 0 && fs::file_size(out) == static_cast<std::uintmax_t>(kSize);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  fs::remove(out, ec);
  if (!ok) return std::nullopt;
  return seconds;
}

void uninstall() {
  fs::remove(llm_model_file(kName));
  fs::remove(llm_marker_file(kName));
}

}  // namespace

int main() {
  TempDir dir;
  use_app_dir(dir.path());
  FakeHub hub;
  HubFile f;
  f.size = kSize;
  f.lfs = true;  // the job hashes every byte
  hub.add(kRepo, kFile, f);
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  const std::string url = hub_file_url(kRepo, kFile);
  const fs::path curl_out = dir.path() / "curl.bin";
  {
    // The hub works out the file's digest once, before anything is timed.
    HubRequestOptions o;
    hub_snapshot(kRepo, HubListingLimits{}, o);
  }

  double best_job = 1e9, best_curl = 1e9, best_curl_flushed = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    const Json error = run_job(4);
    const double job = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!error.is_null() || !installed_whole()) {
      std::fprintf(stderr, "download job failed: %s\n", error.dump().c_str());
      return 1;
    }
    uninstall();

    const std::string cmd = "curl -sSfL -o '" + curl_out.string() + "' '" + url + "'";
    const std::optional<double> curl = timed_fetch(cmd, curl_out);
    const std::optional<double> curl_flushed = timed_fetch(cmd + " && sync '" + curl_out.string() + "'", curl_out);
    if (!curl || !curl_flushed) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_job = std::min(best_job, job);
    best_curl = std::min(best_curl, *curl);
    best_curl_flushed = std::min(best_curl_flushed, *curl_flushed);
  }
  std::printf("download_job_mb_per_s: %.1f\n", kSize / best_job / 1e6);
  std::printf("download_curl_mb_per_s: %.1f\n", kSize / best_curl / 1e6);
  std::printf("download_curl_flushed_mb_per_s: %.1f\n", kSize / best_curl_flushed / 1e6);
  std::printf("download_throughput_ratio_vs_curl: %.2f\n", best_curl / best_job);
  std::printf("download_throughput_ratio_vs_curl_flushed: %.2f\n", best_curl_flushed / best_job);

  // The connection drops at half the file and the job gives up at once; the next job resumes.
  HubFile cut = f;
  cut.resets = 1;
  cut.reset_at = 0.5;
  hub.add(kRepo, kFile, cut);
  const std::int64_t sent_before = hub.body_bytes_sent();
  const Json first = run_job(1);
  if (first.is_null()) {
    std::fprintf(stderr, "the dropped connection did not fail the first job\n");
    return 1;
  }
  const Json second = run_job(4);
  if (!second.is_null() || !installed_whole()) {
    std::fprintf(stderr, "the resumed job failed: %s\n", second.dump().c_str());
    return 1;
  }
  const std::int64_t sent = hub.body_bytes_sent() - sent_before;
  std::printf("resume_waste_ratio: %.4f\n", static_cast<double>(sent) / static_cast<double>(kSize));
  return 0;
}
