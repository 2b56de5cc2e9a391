// Download throughput of a language-model job against the curl command-line tool, both
// fetching the same 200 MB file from the same local server in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "models/downloads.h"
#include "models/hub.h"
#include "postprocess/llm_catalogue.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

using namespace vesk;
using namespace vesk::test;

int main() {
  constexpr std::int64_t kSize = 200LL * 1000 * 1000;
  TempDir dir;
  use_app_dir(dir.path());
  FakeHub hub;
  HubFile f;
  f.size = kSize;
  const std::string repo = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
  const std::string file = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
  hub.add(repo, file, f);
  ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  const std::string url = hub_file_url(repo, file);
  const fs::path curl_out = dir.path() / "curl.bin";

  double best_job = 1e9, best_curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    DownloadTables tables;
    tables.timeouts.final_pause = 0;
    accept_download(tables, ModelKind::Language, "qwen2.5-1.5b");
    auto t0 = std::chrono::steady_clock::now();
    run_llm_download(tables, "qwen2.5-1.5b");
    const double job = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!tables.done["qwen2.5-1.5b"]["error"].is_null() ||
        fs::file_size(llm_model_file("qwen2.5-1.5b")) != static_cast<std::uintmax_t>(kSize)) {
      std::fprintf(stderr, "download job failed: %s\n", tables.done["qwen2.5-1.5b"].dump().c_str());
      return 1;
    }
    fs::remove(llm_model_file("qwen2.5-1.5b"));
    fs::remove(llm_marker_file("qwen2.5-1.5b"));

    const std::string cmd = "curl -sSfL -o '" + curl_out.string() + "' '" + url + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0 ||
        fs::file_size(curl_out) != static_cast<std::uintmax_t>(kSize)) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    const double curl = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove(curl_out);
    best_job = std::min(best_job, job);
    best_curl = std::min(best_curl, curl);
  }
  std::printf("download_job_mb_per_s: %.1f\n", kSize / best_job / 1e6);
  std::printf("download_curl_mb_per_s: %.1f\n", kSize / best_curl / 1e6);
  std::printf("download_throughput_ratio_vs_curl: %.2f\n", best_curl / best_job);
  return 0;
}
