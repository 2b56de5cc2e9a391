// Generation speed of the post-processor against llama.cpp's own benchmark tool, on the same
// GGUF file (random weights at the dimensions of qwen2.5-1.5b, 4-bit K-quants) and the same
// number of threads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess/llm_processor.h"
#include "tests/support/gguf_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kNewTokens = 64;

// Runs a program (no shell) and returns what it wrote on standard output.
std::string run_capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return out;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-bench-llm-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::cerr << "cannot create a temporary folder\n";
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = 0;
  try {
    const fs::path model = dir / "qwen2.5-1.5b-dims.gguf";
    vesk::test::GgufModelSpec spec;
    spec.n_embd = 1536;
    spec.n_layer = 28;
    spec.n_head = 12;
    spec.n_head_kv = 2;
    spec.n_ff = 8960;
    spec.n_vocab = 151936;
    spec.n_ctx_train = 32768;
    spec.weights = vesk::test::WeightType::Q4_K;
    auto t0 = std::chrono::steady_clock::now();
    vesk::test::write_gguf_model(model, spec);
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "llm_bench_model_build_s: " << build_s << "\n";
    std::cout << "llm_bench_model_mb: " << fs::file_size(model) / 1e6 << "\n" << std::flush;

    const int threads = std::max(1u, std::thread::hardware_concurrency());

    // llama.cpp's own figure: text generation of kNewTokens tokens, no prompt.
    const std::string out = run_capture({"llama-bench", "-m", model.string(), "-p", "0", "-n",
                                         std::to_string(kNewTokens), "-t", std::to_string(threads),
                                         "-ngl", "0", "-r", "3", "-o", "json"});
    const auto report = nlohmann::json::parse(out);
    const double reference = report.at(0).at("avg_ts").get<double>();

    // Ours: a short request, then kNewTokens tokens of answer. Each step of the answer
    // counted here is one sampling plus one decode; the first (sampled from the request's
    // own pass) is left out.
    vesk::LLMOptions opt;
    opt.max_new_tokens = kNewTokens;
    opt.refuse_cut_answers = false;  // every answer here runs to the limit on purpose
    opt.n_threads = threads;
    vesk::LLMProcessor p(model.string(), 0, opt);
    p.process("warm up", "Fix.");
    // Averaged over three runs, as llama-bench averages its repetitions.
    double steps = 0, seconds = 0;
    for (int run = 0; run < 3; ++run) {
      p.process("this is a short transcription to rewrite", "Fix grammar.");
      const auto s = p.last_stats();
      steps += s.new_tokens - 1;
      seconds += s.generation_seconds;
    }
    const double ours = seconds > 0 ? steps / seconds : 0;
    std::cout << "llm_threads: " << threads << "\n";
    std::cout << "llama_bench_tokens_per_s: " << reference << "\n";
    std::cout << "llm_tokens_per_s: " << ours << "\n";
    std::cout << "llm_tokens_per_s_ratio_vs_llama_bench: " << ours / reference << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_llm: " << e.what() << "\n";
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
