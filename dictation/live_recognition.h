#pragma once

// Recognition while the user speaks. The capture callback hands every block over; a worker
// thread of the recording cuts it into parts as they end (PartRecognizer) and recognises each
// while capture goes on, and recognises the words up to the last pause ahead of a stop. At
// the stop only the words after that are left to recognise.
//
// One object per recording: whatever a cancelled or failed recording's worker still does
// never reaches another recording.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dictation/kept_recording.h"
#include "dictation/part_recognition.h"
#include "dictation/speech.h"

namespace vesk {

class LiveRecognizer {
 public:
  // Recognises with `speech`; blocks arrive at `rate`. The voice-activity model is read from
  // `vad_model` by the worker. With `previews`, the words of speech that goes on without a
  // pause are recognised now and then to be shown (words_so_far); the text does not use them.
  LiveRecognizer(SpeechHolder& speech, int rate, std::filesystem::path vad_model, LivePauseRule rule = {},
                 bool previews = false);
  // Cancels and waits for the worker (at most the part it is recognising).
  ~LiveRecognizer();
  LiveRecognizer(const LiveRecognizer&) = delete;
  LiveRecognizer& operator=(const LiveRecognizer&) = delete;

  // From the capture callback: copies the block and returns at once.
  void push(const float* samples, unsigned long frames);
  // After the last block: recognises the rest and returns the whole recording's text (nothing:
  // no speech). Throws when a part could not be recognised; the caller then has the recording.
  std::optional<std::string> finish();
  // Drops the recording: the worker stops as soon as it can, and nothing is returned.
  void cancel();
  // The worker has ended.
  bool ended() const { return _ended.load(); }

  // What the worker did, for tests and benchmarks.
  int stretches() const { return _stretches.load(); }   // parts cut while recording
  // The part before the last pause was recognised before the stop and used as it was.
  int reused_at_stop() const { return _reused.load(); }
  int ready_passes() const { return _ready_passes.load(); }  // such parts recognised in all
  int previews() const { return _previews.load(); }  // speech without a pause recognised to be shown
  double tail_seconds() const { return _tail_seconds.load(); }  // recognised after the stop
  // The parts' sample ranges and texts, once finished.
  std::vector<RecordingPart> parts() const;

  // What the voice-activity model has heard of the recording so far, in seconds: all of it,
  // its speech, and the silence since the last speech. Any thread. A model of its own follows
  // the microphone on a thread of its own, so this keeps up while the worker recognises (an
  // auto-stop countdown then begins and ends on time on a busy machine too).
  struct Hearing {
    double heard = 0;
    double speech = 0;
    double since_speech = 0;
  };
  Hearing hearing() const;
  // The words recognised so far (the parts cut, then those up to the last pause), and a count
  // that grows each time they change. Any thread.
  std::pair<std::string, std::uint64_t> words_so_far() const;

 private:
  void work();
  void follow();
  void recognise_ready(PartRecognizer& parts);
  void recognise_preview(PartRecognizer& parts);

  SpeechHolder& _speech;
  const int _rate;
  const std::filesystem::path _vad_path;
  const LivePauseRule _rule;
  const bool _show_previews;

  // Handed over by the capture callback.
  mutable std::mutex _mu;
  std::condition_variable _cv;
  std::vector<std::vector<float>> _incoming;
  bool _stopping = false;
  bool _cancelled_flag = false;
  std::atomic<bool> _cancelled{false};
  std::atomic<bool> _ended{false};
  bool _failed = false;
  std::string _failure;
  std::optional<std::string> _text;  // the result once the worker has ended
  std::vector<RecordingPart> _parts;  // likewise

  // The words from the last cut to the last pause, recognised in case the user stops soon.
  struct Provisional {
    size_t parts;  // how many parts were cut when it was recognised (later cuts make it stale)
    size_t frames;
    std::optional<std::string> text;
  };
  std::optional<Provisional> _provisional;
  // The words of the open part up to its last frame, recognised only to be shown, and how
  // long that took.
  std::optional<Provisional> _preview;
  std::chrono::steady_clock::duration _preview_cost{};

  // Published by the follower for hearing(), and by the worker for words_so_far().
  void publish(const PartRecognizer& parts);
  mutable std::mutex _follow_mu;
  Hearing _hearing;
  std::string _words;
  std::uint64_t _words_version = 0;

  std::atomic<int> _stretches{0};
  std::atomic<int> _reused{0};
  std::atomic<int> _ready_passes{0};
  std::atomic<int> _previews{0};
  std::atomic<double> _tail_seconds{0};
  // Handed over to the follower.
  std::mutex _follow_in_mu;
  std::condition_variable _follow_cv;
  std::vector<std::vector<float>> _follow_incoming;
  bool _follow_stop = false;
  void stop_following();

  std::thread _worker;    // last: they start when everything above exists
  std::thread _follower;
};

// The live recogniser for a new recording, or nothing when the setting
// `recognise_while_speaking` is false.
std::shared_ptr<LiveRecognizer> start_live_recognition(SpeechHolder& speech, const Settings& config, int rate);

// The text of a stopped recording: what `live` recognised while it ran and its rest, or, without
// `live` or when a part failed, the whole recording recognised now. `cancel`, when set by
// someone else, ends the recognition of the whole recording (RecognitionCancelled).
std::optional<std::string> recognise_recording(SpeechHolder& speech, LiveRecognizer* live,
                                               const KeptRecording& recording,
                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace vesk
