#pragma once

// A recording recognised part by part. The voice-activity model follows the samples as they
// come; the recording is cut into parts at pauses (where it is cut depends on the sound alone),
// and each part is recognised on its own, with the dictionary as the only prompt: the text
// before it would make whisper drop its timestamps (so nothing could check its words) and
// sometimes skip or quote what it hears. A part's words are checked against the speech in it
// by their timestamps: from a stretch of speech that the recogniser left without words on, the
// part is recognised again; a stretch still without words is recognised on its own, and one
// without words even then is logged. Recognising a whole
// recording, a file or a recording while it is made all go through here, so whisper.cpp never
// has to find its own way through more than one window.
//
// The invariant: the parts' sample ranges tile the recording. Every sample belongs to exactly
// one part, and each part is recognised once (its silent edges are left out of what the
// recogniser hears, never out of the tiling).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dictation/recognizer.h"
#include "dictation/voice_activity.h"

namespace vesk {

class SpeechHolder;

// Where parts are cut: the voice-activity model's frames (32 ms) and what counts as a pause.
struct LivePauseRule {
  float speech = 0.5f;        // a frame at or above this is speech
  float silence = 0.35f;      // a frame below this is silence
  int pause_frames = 25;      // a pause: this many silent frames in a row (800 ms)
  // A pause is cut this many frames after it begins (fewer than pause_frames): the silence a
  // part keeps after its last word (0.5 s), as much as the recogniser hears after the last
  // word of a recording that ends in silence, so that the two give the same words.
  int cut_frames = 16;
  int min_speech_frames = 31;  // a part holds at least this much speech (1 s)
  // and lasts at least this long from its first word, pause included: whisper recognises a
  // short part alone less well than with the words around it
  int min_stretch_frames = 468;
  // A pause this long (1.75 s) ends a part however short: the speaker stopped, and what
  // follows is cut as if it began the recording. (Pauses within a sentence and between
  // sentences are shorter; at 1.5 s a title read alone was recognised worse.)
  int long_pause_frames = 55;
  int max_stretch_frames = 780;  // a part without a pause is cut about 25 s after its first word
  // Words recognised ahead of a stop are cut off as a part of their own at the stop when they
  // last at least this long (4 s), or when nothing but silence follows them: fewer are
  // recognised worse alone than with the words after them (and are not shown while speaking).
  int min_ready_frames = 125;
};

// Where to cut the frames `probs` (one speech probability per frame, from the last cut on):
// the frame after which the first finished part ends, or nothing when there is none yet.
// A finished part has enough speech and is followed by a pause, and is long enough or
// followed by a long pause; the cut falls cut_frames into the pause. Lengths count from the
// first speech. Only the first max_stretch_frames from there decide (the cuts are the same
// however the frames arrive): without a pause known within them, the part is cut in the
// longest short silence of the last 10 s before that limit, else after its quietest frame.
std::optional<size_t> find_stretch_end(const std::vector<float>& probs, const LivePauseRule& rule = {});

// The cut at the last pause in `probs` that follows enough speech (counted from the first
// frame), however long the part: cut_frames into that pause. Silence at the end that is
// cut_frames long so far counts as a pause. Nothing when there is none.
std::optional<size_t> find_last_pause(const std::vector<float>& probs, const LivePauseRule& rule = {});

// Stretches of speech that the recogniser's segments leave without words, in frames of
// `probs` (which start at the recognised samples' first sample). A frame is covered when a
// segment's time span, widened by `slack` seconds each side, holds it (a segment's span counts
// only as far as its text could reach when spoken slowly, 4 characters a second, and a second
// more); a gap is the run of
// uncovered frames between covered ones, and it counts when it holds at least
// `rule.min_speech_frames` speech frames. Segments without times cover everything.
struct FrameSpan {
  size_t from = 0;  // first frame
  size_t to = 0;    // one past the last frame
  bool operator==(const FrameSpan&) const = default;
};
std::vector<FrameSpan> uncovered_speech(const std::vector<float>& probs, const std::vector<Segment>& segments,
                                        const LivePauseRule& rule, double slack = 0.4);

// `next` after `before` in one text: words that `next` repeats from the end of `before` (up
// to eight, compared without case or punctuation) are dropped from it, and after a sentence
// end (. ? !) its first word begins with a capital.
std::string join_without_repeat(const std::string& before, const std::string& next);

// One part of a recording: samples [begin, end) at the recording's rate.
struct RecordingPart {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool speech = false;              // the part was sent to the recogniser
  std::optional<std::string> text;  // its words; nothing: none
};

class PartRecognizer {
 public:
  // Recognises with `speech` samples that arrive at `rate`. The voice-activity model is read
  // from `vad_model`; without it every sample counts as speech and only a part too long for
  // one window is cut, at its quietest frame. `cancel`, when set by
  // someone else, ends the recognition under way (RecognitionCancelled).
  PartRecognizer(SpeechHolder& speech, int rate, const std::filesystem::path& vad_model, LivePauseRule rule = {},
                 const std::atomic<bool>* cancel = nullptr);
  ~PartRecognizer();
  PartRecognizer(const PartRecognizer&) = delete;
  PartRecognizer& operator=(const PartRecognizer&) = delete;

  // Appends samples and runs the voice-activity model over every whole frame.
  void add(const float* samples, size_t n);
  // Recognises the first finished part; false when there is none yet.
  bool next_part();
  // After the last samples: runs the voice-activity model over the last, partial frame.
  void flush() { _activity.flush(_probs); }
  // After the last samples: recognises what is left and returns the recording's text
  // (nothing: no speech).
  std::optional<std::string> finish();

  // The frames from the last cut on, and what recognising the first `frames` of them gives
  // (as the next part would, without cutting it). For recognising ahead of a stop.
  const std::vector<float>& open_probs() const { return _probs; }
  std::optional<std::string> recognise_ahead(size_t frames, const std::atomic<bool>* cancel);
  // Cuts the first `frames` of the open frames as a part whose text is already known.
  void cut_recognised(size_t frames, const std::optional<std::string>& text);

  const std::vector<RecordingPart>& parts() const { return _parts; }
  uint64_t samples_received() const { return _raw_total; }
  const std::string& text_so_far() const { return _so_far; }
  bool has_vad() const { return _activity.has_model(); }
  // Samples at the recording's rate of the first `frames` open frames.
  size_t raw_samples_of(size_t frames) const;
  // Stretches of speech recognised again because the first pass left them without words, and
  // those still without words after that.
  int second_passes() const { return _second_passes; }
  int empty_stretches() const { return _empty_stretches; }
  // What the voice-activity model has heard of the whole recording, in its frames.
  using Heard = VoiceActivity::Heard;
  const Heard& heard() const { return _activity.heard(); }
  static double frame_seconds();

 private:
  // The words of the first `frames` open frames; nothing for no speech or no words.
  std::optional<std::string> recognise_frames(size_t frames, const std::atomic<bool>* cancel);
  // The words of `samples` (16 kHz, with their frames' speech probabilities `probs`), checked
  // against the speech in them.
  std::optional<std::string> recognise_covered(const std::vector<float>& samples, const std::vector<float>& probs,
                                               const std::atomic<bool>* cancel);
  void cut(size_t frames, bool speech, const std::optional<std::string>& text);

  SpeechHolder& _speech;
  const int _rate;
  const LivePauseRule _rule;
  const std::atomic<bool>* _cancel;
  std::vector<float> _raw;          // samples at `_rate` from `_raw_base` on
  uint64_t _raw_base = 0;           // the recording's index of _raw[0]
  uint64_t _raw_total = 0;          // samples received
  std::vector<float> _probs;        // per frame, from frame `_cut_frame` on
  uint64_t _cut_frame = 0;          // first frame after the last cut
  std::string _so_far;
  std::vector<RecordingPart> _parts;
  int _second_passes = 0;
  int _empty_stretches = 0;
  VoiceActivity _activity;
};

}  // namespace vesk
