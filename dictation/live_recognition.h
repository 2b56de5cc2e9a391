#pragma once

// Recognition while the user speaks. The capture callback hands every block over; a worker
// thread of the recording follows the voice-activity model, and when it sees a pause after a
// stretch of speech it recognises that stretch (prompted with the text so far) while capture
// goes on. At stop only the tail after the last recognised stretch is left to recognise.
//
// One object per recording: whatever a cancelled or failed recording's worker still does
// never reaches another recording.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/speech.h"

namespace vesk {

// Where the worker cuts: the voice-activity model's frames (32 ms) and what counts as a pause.
struct LivePauseRule {
  float speech = 0.5f;        // a frame at or above this is speech
  float silence = 0.35f;      // a frame below this is silence
  int pause_frames = 25;      // a pause: this many silent frames in a row (800 ms)
  int min_speech_frames = 31;  // a stretch holds at least this much speech (1 s)
  // and lasts at least this long (15 s), pause included: whisper recognises a short stretch
  // alone less well than with the words around it
  int min_stretch_frames = 468;
  int max_stretch_frames = 780;  // a stretch without a pause is cut after about 25 s
  // Words recognised ahead of a stop last at least this long (4 s): fewer are recognised
  // worse alone than with the words after them.
  int min_ready_frames = 125;
};

// Where to cut the frames `probs` (one speech probability per frame, from the last cut on):
// the frame after which the first finished stretch ends, or nothing when there is none yet.
// A finished stretch is long enough, has enough speech and is followed by a pause; the cut
// falls half-way into the pause. A stretch longer than the rule allows is cut at its quietest
// frame in its last 10 s.
std::optional<size_t> find_stretch_end(const std::vector<float>& probs, const LivePauseRule& rule = {});

// The cut at the last pause in `probs` that follows enough speech (counted from the first
// frame), however long the stretch: half-way into that pause. Nothing when there is none.
std::optional<size_t> find_last_pause(const std::vector<float>& probs, const LivePauseRule& rule = {});

class LiveRecognizer {
 public:
  // Recognises with `speech`; blocks arrive at `rate`. The voice-activity model is read from
  // `vad_model` by the worker; without it every block is left for the end.
  LiveRecognizer(SpeechHolder& speech, int rate, std::filesystem::path vad_model, LivePauseRule rule = {});
  // Cancels and waits for the worker (at most the stretch it is recognising).
  ~LiveRecognizer();
  LiveRecognizer(const LiveRecognizer&) = delete;
  LiveRecognizer& operator=(const LiveRecognizer&) = delete;

  // From the capture callback: copies the block and returns at once.
  void push(const float* samples, unsigned long frames);
  // After the last block: recognises the tail and returns the whole recording's text (nothing:
  // no speech). Throws when a part could not be recognised; the caller then has the recording.
  std::optional<std::string> finish();
  // Drops the recording: the worker stops after the part it is on, and nothing is returned.
  void cancel();
  // The worker has ended.
  bool ended() const { return _ended.load(); }

  // What the worker did, for tests and benchmarks.
  int stretches() const { return _stretches.load(); }   // cut for good while recording
  // The part before the last pause was recognised before the stop and used as it was.
  int reused_at_stop() const { return _reused.load(); }
  int ready_passes() const { return _ready_passes.load(); }  // such parts recognised in all
  double tail_seconds() const { return _tail_seconds.load(); }  // recognised after the stop

 private:
  void work();
  void take_blocks(std::vector<std::vector<float>>& blocks);
  void feed_vad();
  // The first `frames` voice-activity frames from the last cut: their samples at the
  // recording's rate (all of them for the largest size_t), their text (prompted with the
  // text so far; whisper.cpp's voice-activity filter on with `filter_silence`), and
  // dropping them with their text.
  size_t raw_samples_of(size_t frames) const;
  std::optional<std::string> recognise_frames(size_t frames, bool filter_silence,
                                              const std::atomic<bool>* cancel = nullptr);
  void drop_frames(size_t frames, const std::optional<std::string>& text);
  bool recognise_finished_stretch();
  void recognise_before_last_pause();

  SpeechHolder& _speech;
  const int _rate;
  const std::filesystem::path _vad_path;
  const LivePauseRule _rule;

  // Handed over by the capture callback.
  std::mutex _mu;
  std::condition_variable _cv;
  std::vector<std::vector<float>> _incoming;
  bool _stopping = false;
  bool _cancelled_flag = false;
  std::atomic<bool> _cancelled{false};
  std::atomic<bool> _ended{false};
  bool _failed = false;
  std::string _failure;
  std::optional<std::string> _text;  // the result once the worker has ended

  // The worker's own state.
  void* _vad = nullptr;                 // whisper_vad_context
  std::vector<float> _raw;              // samples at `_rate` from `_raw_base` on
  uint64_t _raw_base = 0;               // absolute index of _raw[0]
  uint64_t _raw_total = 0;              // samples received
  uint64_t _vad_out = 0;                // 16 kHz samples made for the voice-activity model
  std::vector<float> _vad_pending;      // 16 kHz samples not yet a whole frame
  std::vector<float> _probs;            // per frame, from frame `_cut_frame` on
  uint64_t _cut_frame = 0;              // first frame after the last cut
  std::string _so_far;
  // The words from the last cut to the last pause, recognised in case the user stops soon.
  struct Provisional {
    size_t frames;
    std::optional<std::string> text;
  };
  std::optional<Provisional> _provisional;
  std::atomic<bool> _has_ready{false};   // _provisional is set (read by finish)
  std::atomic<bool> _drop_ready{false};  // the ready pass under way is no longer wanted

  std::atomic<int> _stretches{0};
  std::atomic<int> _reused{0};
  std::atomic<int> _ready_passes{0};
  std::atomic<double> _tail_seconds{0};
  std::thread _worker;  // last: starts when everything above exists
};

// The live recogniser for a new recording, or nothing when the setting
// `recognise_while_speaking` is false.
std::shared_ptr<LiveRecognizer> start_live_recognition(SpeechHolder& speech, const Settings& config, int rate);

// The text of a stopped recording: what `live` recognised while it ran and its tail, or, without
// `live` or when a part failed, the whole recording recognised now.
std::optional<std::string> recognise_recording(SpeechHolder& speech, LiveRecognizer* live,
                                               const std::shared_ptr<AudioBuffer>& recording);

}  // namespace vesk
