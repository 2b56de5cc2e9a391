#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/compute.h"
#include "postprocess/llama_runtime.h"
#include "postprocess/llm_processor.h"
#include "tests/support/gguf_builder.h"
#include "tests/support/test_support.h"

namespace vesk {
namespace {

using test::byte_token;
using test::GgufModelSpec;
using test::TempDir;

// One thread per request keeps the tests quick on a busy machine; short answers where the
// length limit is not what is tested, and there the answer cut at the limit comes back (these
// models never end an answer by themselves).
LLMOptions opts(int max_new_tokens = 512, bool refuse_cut_answers = false) {
  LLMOptions o;
  o.n_threads = 1;
  o.max_new_tokens = max_new_tokens;
  o.refuse_cut_answers = refuse_cut_answers;
  return o;
}

// Models built once for the whole suite.
class LlmProcessor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    GgufModelSpec random;
    test::write_gguf_model(path("random"), random);
    GgufModelSpec letters;
    letters.favoured_token = byte_token('a');
    test::write_gguf_model(path("letters"), letters);
    GgufModelSpec spaces;
    spaces.favoured_token = byte_token(' ');
    test::write_gguf_model(path("spaces"), spaces);
    GgufModelSpec silent;
    silent.favoured_token = test::kImEndToken;
    test::write_gguf_model(path("silent"), silent);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir / (name + ".gguf")).string(); }
  static TempDir* dir;
};
TempDir* LlmProcessor::dir = nullptr;

TEST_F(LlmProcessor, RendersSystemThenUserThroughTheModelsTemplate) {
  LLMProcessor p(path("random"), 0, opts(48));
  EXPECT_EQ(p.format_prompt("hello there", "Fix it."),
            "<|im_start|>system\nFix it.<|im_end|>\n"
            "<|im_start|>user\nhello there<|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST_F(LlmProcessor, AnAnswerCutAtTheTokenLimitIsRefused) {
  LLMProcessor p(path("letters"), 0, opts(512, true));
  try {
    p.process("some words", "Rewrite.");
    FAIL() << "a cut answer came back";
  } catch (const AnswerCutShort& e) {
    EXPECT_NE(std::string(e.what()).find("512 tokens"), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.last_stats().new_tokens, 512);
  // Asked for, the cut answer comes back whole up to the limit.
  LLMProcessor q(path("letters"), 0, opts());
  EXPECT_EQ(q.process("some words", "Rewrite."), std::string(512, 'a'));
}

// A cancel stops a request before it starts and while the answer is written; a flag that is
// never set changes nothing, and neither does one that has gone.
TEST_F(LlmProcessor, ACancelStopsTheRequestAndLaterRequestsRunAsUsual) {
  LLMProcessor p(path("letters"), 0, opts(8));
  std::atomic<bool> cancel{true};
  EXPECT_THROW(p.process("some words", "Rewrite.", &cancel), RewriteCancelled);
  EXPECT_EQ(p.last_stats().prompt_tokens, 0);
  {
    std::atomic<bool> never{false};
    EXPECT_EQ(p.process("some words", "Rewrite.", &never), std::string(8, 'a'));
  }
  EXPECT_EQ(p.process("some words", "Rewrite."), std::string(8, 'a'));

  // An answer that would never end stops soon after the flag is set.
  LLMOptions long_answers = opts(60000);
  long_answers.n_ctx = 65536;
  LLMProcessor endless(path("letters"), 0, long_answers);
  cancel = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  EXPECT_THROW(endless.process("some words", "Rewrite.", &cancel), RewriteCancelled);
  stopper.join();
  EXPECT_GT(endless.last_stats().new_tokens, 0);
  EXPECT_LT(endless.last_stats().new_tokens, 60000);
}

TEST_F(LlmProcessor, BlankAnswersComeBackEmpty) {
  for (const char* model : {"spaces", "silent"}) {
    SCOPED_TRACE(model);
    LLMProcessor p(path(model), 0, opts());
    EXPECT_EQ(p.process("some words", "Rewrite."), "");
  }
}

TEST_F(LlmProcessor, SameInputGivesTheSameOutput) {
  LLMProcessor p(path("random"), 0, opts(48));
  const std::string first = p.process("the quick brown fox", "Fix grammar.");
  EXPECT_EQ(p.process("the quick brown fox", "Fix grammar."), first);
  LLMProcessor again(path("random"), 0, opts(48));
  EXPECT_EQ(again.process("the quick brown fox", "Fix grammar."), first);
  // A different request reaches the model (and the state of the previous one is gone).
  const std::string other = p.process("jumps over the lazy dog", "Fix grammar.");
  EXPECT_EQ(p.process("the quick brown fox", "Fix grammar."), first);
  EXPECT_GT(p.last_stats().prompt_tokens, 0);
  (void)other;
}

TEST_F(LlmProcessor, RequestsOnOneProcessorAreSerialised) {
  LLMProcessor p(path("random"), 0, opts(48));
  const std::string a = p.process("alpha beta", "Fix.");
  const std::string b = p.process("gamma delta epsilon", "Fix.");
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return p.process(i % 2 ? "gamma delta epsilon" : "alpha beta", "Fix.");
    }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].get(), i % 2 ? b : a);
}

TEST_F(LlmProcessor, AnAnswerWaitsWhileRecognitionHasTheCores) {
  LLMProcessor p(path("random"), 0, opts(48));
  const std::string alone = p.process("alpha beta", "Fix.");
  auto turn = take_compute_turn();  // as a recognition holds it
  auto answer = std::async(std::launch::async, [&] { return p.process("alpha beta", "Fix."); });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  turn.unlock();
  EXPECT_EQ(answer.get(), alone);
}

TEST_F(LlmProcessor, TooLongForTheContextFailsClearly) {
  LLMProcessor p(path("letters"), 0, opts());
  // Every byte is a token: the request alone overflows the 1024-token context.
  try {
    p.process(std::string(1100, 'x'), "Rewrite.");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
  // The request fits, but the answer would run out of room: no cut answer comes back.
  EXPECT_THROW(p.process(std::string(700, 'x'), "Rewrite."), std::runtime_error);
  // The processor still serves afterwards.
  EXPECT_EQ(p.process("short", "Rewrite."), std::string(512, 'a'));
}

TEST_F(LlmProcessor, MissingOrDamagedFilesFailToLoad) {
  const std::string damaged = (*dir / "damaged.gguf").string();
  test::write_text(damaged, "GGUF but not really a model");
  const std::string truncated = (*dir / "truncated.gguf").string();
  {
    const std::string whole = test::read_text(path("random"));
    test::write_text(truncated, whole.substr(0, whole.size() / 2));
  }
  for (const std::string& p : {path("absent"), damaged, truncated}) {
    SCOPED_TRACE(p);
    try {
      LLMProcessor proc(p, 0);
      ADD_FAILURE() << "loaded";
    } catch (const RuntimeUnavailable&) {
      ADD_FAILURE() << "reported as a missing runtime";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
}

TEST_F(LlmProcessor, MissingRuntimeIsToldApart) {
  set_llama_library("libvesk-no-such-llama.so.0");
  EXPECT_THROW(LLMProcessor(path("random"), 0), RuntimeUnavailable);
  set_llama_library(kLlamaLibrary);
  EXPECT_NO_THROW(LLMProcessor(path("random"), 0));
}

}  // namespace
}  // namespace vesk
