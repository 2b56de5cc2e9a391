#pragma once

// A host object whose application folder is a fresh temporary folder and whose model hub is
// a local fake hub.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/api.h"
#include "core/paths.h"
#include "dictation/catalogue.h"
#include "models/downloads.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vesk::test {

inline const std::string kTinyRepo = "Systran/faster-whisper-tiny";
inline const std::string kBaseRepo = "Systran/faster-whisper-base";
inline const std::string kQwenRepo = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
inline const std::string kQwenFile = "qwen2.5-1.5b-instruct-q4_k_m.gguf";

// Records every script pushed into the settings page.
class RecordingPage : public PageWindow {
 public:
  void evaluate_script(const std::string& s) override {
    std::lock_guard lock(mu);
    scripts.push_back(s);
  }
  void show() override {}
  void hide() override {}
  void minimize() override {}
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return scripts;
  }
  std::mutex mu;
  std::vector<std::string> scripts;
};

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    use_app_dir(dir.path());
    ::setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    api = std::make_unique<Api>();
    api->_models._downloads->timeouts = DownloadTimeouts{5, 5, 5, 5, 0.5};
    // Quick retries; a stall is a second below the floor.
    api->_models._downloads->timeouts.retry_pause = 0.05;
    api->_models._downloads->timeouts.stall_window = 1;
    page = std::make_shared<RecordingPage>();
    api->_set_settings_window(page);
  }

  void TearDown() override {
    // Jobs hold the app folder; let them end before it goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(api->_models._downloads->lock);
        if (api->_models._downloads->active.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unsetenv("HF_ENDPOINT");
  }

  fs::path models() const { return app_paths().models_dir; }
  // Bytes kept from an interrupted download, as the page's list shows them.
  std::int64_t kept(const std::string& name) {
    for (const Json& list : {api->get_all_models(), api->get_all_llm_models()}) {
      for (const auto& m : list) {
        if (m["name"] == name) return m.contains("partial") ? m["partial"].get<std::int64_t>() : 0;
      }
    }
    return -1;
  }
  Json start(const std::string& name) {
    return find_speech_model(name) ? api->download_model_start(name) : api->download_llm_start(name);
  }
  fs::path llms() const { return app_paths().llm_models_dir; }

  // Polls until the named job has a finished result; every poll is kept in `polls`.
  Json wait_done(const std::string& name, double seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (auto it = finished.find(name); it != finished.end()) {
        Json r = it->second;
        finished.erase(it);
        return r;
      }
      Json p = api->get_download_status();
      polls.push_back(p);
      for (const auto& [k, v] : p["done"].items()) finished[k] = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "download of " << name << " did not finish";
    return nullptr;
  }

  // The records of `name` seen in the polls so far.
  std::vector<Json> records(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& p : polls) {
      if (p["active"].contains(name)) out.push_back(p["active"][name]);
    }
    return out;
  }

  void add_tiny(int pause_ms = 0) {
    hub.add(kTinyRepo, "config.json", HubFile{"{\"model\": \"tiny\"}"});
    HubFile bin;
    bin.size = 300000;
    bin.pause_ms_per_chunk = pause_ms;
    hub.add(kTinyRepo, "model.bin", bin);
    hub.add(kTinyRepo, "vocabulary.txt", HubFile{"a\nb\nc\n"});
    hub.add(kTinyRepo, "sub dir/tokenizer.json", HubFile{"{}"});
  }
  void add_vad() { hub.add(VAD_REPO, VAD_FILE, HubFile{"VAD-MODEL-BYTES"}); }
  void add_qwen(HubFile f = HubFile{}) {
    if (f.size < 0 && f.content.empty()) f.size = 400000;
    hub.add(kQwenRepo, kQwenFile, f);
  }

  TempDir dir;
  FakeHub hub;
  std::unique_ptr<Api> api;
  std::shared_ptr<RecordingPage> page;
  std::vector<Json> polls;
  std::map<std::string, Json> finished;  // results taken by a poll, not yet asked for
};

}  // namespace vesk::test
