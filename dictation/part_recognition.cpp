#include "dictation/part_recognition.h"

#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/logging.h"
#include "core/text.h"
#include "dictation/catalogue.h"
#include "dictation/resampler.h"
#include "dictation/speech.h"
#include "dictation/whisper_speech.h"

namespace vesk {

namespace {

// The voice-activity model reads frames of 512 samples at 16 kHz.
constexpr size_t kFrame = VoiceActivity::kFrame;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / SAMPLE_RATE;
// A part cut for its length is cut in its longest short silence (at least 0.1 s) within its
// last 10 s, else at its quietest frame there.
constexpr size_t kQuietSearchFrames = 312;
constexpr size_t kShortSilenceFrames = 3;
// Silence kept before the first word of a part (0.5 s); after its last word it keeps
// LivePauseRule::cut_frames.
constexpr size_t kEdgeMargin = 16;
// Silence kept before a stretch that is recognised again (0.3 s).
constexpr size_t kRetryMargin = 10;
// The slowest dictation, in characters a second (about a word a second): a segment with fewer
// characters for its time span has left words out.
constexpr double kSlowestCharsPerSecond = 4.0;
// Without the voice-activity model, a segment that whisper itself judges to hold no speech
// above this (its own threshold) is noise: a hum came back as "You You", a fan as "You".
// Speech scores about 0.05.
constexpr float kNoSpeech = 0.6f;

// Calls `at(cut, known, long_pause)` for every pause in `probs` that follows enough speech
// (counted from the first frame), with the cut cut_frames into that pause, until `at` returns
// true: once when the pause is known (`known`: the frame after its pause_frames-th silent
// frame), and again, with `long_pause`, when it has lasted long_pause_frames.
template <typename At>
void each_pause_cut(const std::vector<float>& probs, const LivePauseRule& rule, At at) {
  int speech = 0;
  int silent_run = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    const float p = probs[i];
    if (p >= rule.speech) ++speech;
    silent_run = p < rule.silence ? silent_run + 1 : 0;
    if ((silent_run == rule.pause_frames || silent_run == rule.long_pause_frames) &&
        speech >= rule.min_speech_frames &&
        at(i + 1 - static_cast<size_t>(silent_run) + static_cast<size_t>(rule.cut_frames), i + 1,
           silent_run == rule.long_pause_frames)) {
      return;
    }
  }
}

// Lower case, letters and digits only: how words are compared at a joint.
std::string plain_word(const std::string& w) {
  std::string out;
  for (unsigned char c : w) {
    if (std::isalnum(c) || c >= 0x80) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

}  // namespace

std::optional<size_t> find_stretch_end(const std::vector<float>& probs, const LivePauseRule& rule) {
  // A part's length counts from its first frame of speech: the silence before it is left out
  // of what the recogniser hears, and a part that starts later in a longer pause is cut the
  // same way as one that starts early in a shorter one. Silence as long as a part is a part.
  const size_t longest = static_cast<size_t>(std::max(1, rule.max_stretch_frames));
  const auto head_end = probs.begin() + static_cast<long>(std::min(longest, probs.size()));
  const auto first_speech = std::find_if(probs.begin(), head_end, [&](float p) { return p >= rule.speech; });
  const size_t start = first_speech == head_end ? 0 : static_cast<size_t>(first_speech - probs.begin());
  // Only the first max_stretch_frames from there decide, so that the cuts are the same whether
  // the frames come a block at a time while the user speaks or all at once from a file.
  const size_t limit = start + longest;
  std::optional<size_t> end;
  each_pause_cut(probs, rule, [&](size_t cut, size_t known, bool long_pause) {
    if (known > limit) return true;
    if (long_pause || cut >= start + static_cast<size_t>(rule.min_stretch_frames)) end = cut;
    return end.has_value();
  });
  if (end) return end;
  if (probs.size() >= limit) {
    const size_t from = std::max(start, limit - std::min(limit, kQuietSearchFrames));
    // The longest short silence there (between sentences rather than between words), cut in
    // its middle; without one, after the quietest frame. A silence that begins before the
    // stretch counts whole, as long as its middle is within it.
    size_t best_at = 0, best_len = 0, run = 0;
    while (run < from && probs[from - 1 - run] < rule.silence) ++run;
    for (size_t i = from; i < limit; ++i) {
      run = probs[i] < rule.silence ? run + 1 : 0;
      if (run >= best_len && run > 0 && i + 1 - run + run / 2 >= from) {
        best_len = run;
        best_at = i + 1 - run;
      }
    }
    if (best_len >= kShortSilenceFrames) return best_at + best_len / 2;
    const auto quietest = std::min_element(probs.begin() + static_cast<long>(from), probs.begin() + static_cast<long>(limit));
    return static_cast<size_t>(quietest - probs.begin()) + 1;
  }
  return std::nullopt;
}

std::optional<size_t> find_last_pause(const std::vector<float>& probs, const LivePauseRule& rule) {
  std::optional<size_t> last;
  each_pause_cut(probs, rule, [&](size_t cut, size_t, bool) {
    last = cut;
    return false;
  });
  // Silence at the end, cut_frames long so far: cut where the pause would be cut if it went
  // on. The cut is then the same whether the user stops now or a moment later, so the words up
  // to it can be recognised while the user reaches for the hotkey.
  const size_t cut_at = static_cast<size_t>(rule.cut_frames);
  size_t run = 0;
  while (run < probs.size() && probs[probs.size() - 1 - run] < rule.silence) ++run;
  if (run >= cut_at && run < static_cast<size_t>(rule.pause_frames)) {
    const size_t start = probs.size() - run;
    const auto speech = std::count_if(probs.begin(), probs.begin() + static_cast<long>(start),
                                      [&](float p) { return p >= rule.speech; });
    if (speech >= rule.min_speech_frames) last = start + cut_at;
  }
  return last;
}

std::vector<FrameSpan> uncovered_speech(const std::vector<float>& probs, const std::vector<Segment>& segments,
                                        const LivePauseRule& rule, double slack) {
  std::vector<FrameSpan> gaps;
  const size_t n = probs.size();
  std::vector<bool> covered(n, false);
  for (const auto& s : segments) {
    if (s.t0 < 0 || s.t1 < 0) return gaps;  // no times: nothing to check against
    const std::string text = trim_space(s.text);
    if (text.empty()) continue;
    // A segment vouches for no more speech than its text could fill when spoken slowly:
    // whisper sometimes stretches a segment of a few words over speech it left out.
    const double chars = static_cast<double>(std::count_if(text.begin(), text.end(), [](char c) {
      return !std::isspace(static_cast<unsigned char>(c));
    }));
    const double end = std::min(s.t1, s.t0 + chars / kSlowestCharsPerSecond + 1.0);
    const double a = std::max(0.0, (s.t0 - slack) / kFrameSeconds);
    const double b = std::max(0.0, (end + slack) / kFrameSeconds);
    const size_t from = std::min(n, static_cast<size_t>(std::floor(a)));
    const size_t to = std::min(n, static_cast<size_t>(std::ceil(b)));
    for (size_t i = from; i < to; ++i) covered[i] = true;
  }
  size_t i = 0;
  while (i < n) {
    if (covered[i]) {
      ++i;
      continue;
    }
    size_t first = n, last = 0;
    int speech = 0;
    for (; i < n && !covered[i]; ++i) {
      if (probs[i] >= rule.speech) {
        ++speech;
        first = std::min(first, i);
        last = i;
      }
    }
    if (speech >= rule.min_speech_frames) gaps.push_back({first, last + 1});
  }
  return gaps;
}

std::string join_without_repeat(const std::string& before, const std::string& next) {
  const std::string b = trim_space(before), x = trim_space(next);
  if (b.empty()) return x;
  if (x.empty()) return b;
  const auto bw = split_words(b);
  auto xw = split_words(x);
  size_t drop = 0;
  for (size_t k = std::min<size_t>({8, bw.size(), xw.size()}); k > 0; --k) {
    bool same = true;
    for (size_t j = 0; j < k && same; ++j) {
      const std::string p = plain_word(bw[bw.size() - k + j]);
      same = !p.empty() && p == plain_word(xw[j]);
    }
    if (same) {
      drop = k;
      break;
    }
  }
  std::string out = b;
  // After a sentence end the next part's first word begins a sentence.
  const char last = b.back();
  if (drop < xw.size() && (last == '.' || last == '?' || last == '!')) {
    xw[drop][0] = static_cast<char>(std::toupper(static_cast<unsigned char>(xw[drop][0])));
  }
  for (size_t j = drop; j < xw.size(); ++j) out += ' ' + xw[j];
  return out;
}

PartRecognizer::PartRecognizer(SpeechHolder& speech, int rate, const std::filesystem::path& vad_model,
                               LivePauseRule rule, const std::atomic<bool>* cancel)
    : _speech(speech), _rate(rate), _rule(rule), _cancel(cancel), _activity(rate, vad_model, rule.speech) {}

PartRecognizer::~PartRecognizer() = default;

double PartRecognizer::frame_seconds() { return kFrameSeconds; }

void PartRecognizer::add(const float* samples, size_t n) {
  if (n == 0) return;
  _raw.insert(_raw.end(), samples, samples + n);
  _raw_total += n;
  _activity.add(samples, n, _probs);
}

size_t PartRecognizer::raw_samples_of(size_t frames) const {
  if (frames == std::numeric_limits<size_t>::max()) return _raw.size();
  // The frame boundary in samples at the recording's rate, never past what was received.
  const uint64_t end = (_cut_frame + frames) * kFrame * static_cast<uint64_t>(_rate) / SAMPLE_RATE;
  return static_cast<size_t>(std::min<uint64_t>(end > _raw_base ? end - _raw_base : 0, _raw.size()));
}

void PartRecognizer::cut(size_t frames, bool speech, const std::optional<std::string>& text) {
  const size_t n = raw_samples_of(frames);
  _parts.push_back(RecordingPart{_raw_base, _raw_base + n, speech, text});
  log_api().debug("Part %d: samples %d to %d%s: %s", static_cast<int>(_parts.size()), static_cast<long long>(_raw_base),
                  static_cast<long long>(_raw_base + n), speech ? "" : " (no speech)", text.value_or("(no words)"));
  _raw.erase(_raw.begin(), _raw.begin() + static_cast<long>(n));
  _raw_base += n;
  _probs.erase(_probs.begin(), _probs.begin() + static_cast<long>(std::min(frames, _probs.size())));
  _cut_frame += frames == std::numeric_limits<size_t>::max() ? 0 : frames;
  if (text) _so_far = join_without_repeat(_so_far, *text);
}

void PartRecognizer::cut_recognised(size_t frames, const std::optional<std::string>& text) {
  cut(frames, true, text);
}

std::optional<std::string> PartRecognizer::recognise_ahead(size_t frames, const std::atomic<bool>* cancel) {
  return recognise_frames(frames, cancel);
}

bool PartRecognizer::next_part() {
  const std::optional<size_t> end = find_stretch_end(_probs, _rule);
  if (!end) return false;
  const long speech = std::count_if(_probs.begin(), _probs.begin() + static_cast<long>(*end),
                                    [this](float p) { return p >= _rule.speech; });
  if (speech >= _rule.min_speech_frames) {
    cut(*end, true, recognise_frames(*end, _cancel));
  } else {
    cut(*end, false, std::nullopt);
  }
  return true;
}

std::optional<std::string> PartRecognizer::finish() {
  _activity.flush(_probs);
  while (next_part()) {
  }
  // The rest, unless the model heard no speech in it, or the whole recording is too short to
  // hold a word.
  const bool any_speech =
      std::any_of(_probs.begin(), _probs.end(), [this](float p) { return p >= _rule.speech; });
  const bool long_enough = static_cast<double>(_raw_total) >= MIN_AUDIO_SECONDS * _rate;
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  if (any_speech && long_enough) {
    cut(kAll, true, recognise_frames(_probs.size(), _cancel));
  } else if (!_raw.empty()) {
    cut(kAll, false, std::nullopt);
  }
  if (_so_far.empty()) return std::nullopt;
  return _so_far;
}

std::optional<std::string> PartRecognizer::recognise_frames(size_t frames, const std::atomic<bool>* cancel) {
  frames = std::min(frames, _probs.size());
  // The speech in these frames, with a little silence either side.
  const auto is_speech = [this](float p) { return p >= _rule.speech; };
  const auto first = std::find_if(_probs.begin(), _probs.begin() + static_cast<long>(frames), is_speech);
  if (first == _probs.begin() + static_cast<long>(frames)) return std::nullopt;
  const auto last = std::find_if(std::make_reverse_iterator(_probs.begin() + static_cast<long>(frames)),
                                 _probs.rend(), is_speech);
  const size_t f0 = static_cast<size_t>(first - _probs.begin());
  const size_t l0 = static_cast<size_t>(_probs.rend() - last);  // one past the last speech frame
  const size_t from = f0 > kEdgeMargin ? f0 - kEdgeMargin : 0;
  // A part cut in a pause ends where the same speech ends when nothing is cut after it.
  const size_t to = std::min(frames, l0 + static_cast<size_t>(_rule.cut_frames));
  // The last frame may reach past the received samples (a flushed, padded frame).
  const size_t a = raw_samples_of(from), b = frames == _probs.size() && to == frames ? _raw.size() : raw_samples_of(to);
  if (b <= a) return std::nullopt;
  std::vector<std::vector<float>> blocks{std::vector<float>(_raw.begin() + static_cast<long>(a), _raw.begin() + static_cast<long>(b))};
  const std::vector<float> samples = resample_recording(blocks, _rate, SAMPLE_RATE, true);
  if (static_cast<double>(samples.size()) < MIN_AUDIO_SECONDS * SAMPLE_RATE) return std::nullopt;
  const std::vector<float> probs(_probs.begin() + static_cast<long>(from), _probs.begin() + static_cast<long>(to));
  return recognise_covered(samples, probs, cancel);
}

std::optional<std::string> PartRecognizer::recognise_covered(const std::vector<float>& samples,
                                                             const std::vector<float>& probs,
                                                             const std::atomic<bool>* cancel) {
  std::string text;
  const auto slice = [&](size_t from, size_t to) {
    const size_t a = std::min(samples.size(), from * kFrame);
    const size_t b = std::min(samples.size(), to * kFrame);
    return std::vector<float>(samples.begin() + static_cast<long>(a), samples.begin() + static_cast<long>(b));
  };
  size_t pos = 0;                      // frame where the next pass starts
  std::optional<FrameSpan> retried;    // a stretch recognised again from its start
  for (int pass = 0; pass < 32 && pos < probs.size(); ++pass) {
    const std::vector<float> s = slice(pos, probs.size() + 1);
    if (static_cast<double>(s.size()) < MIN_AUDIO_SECONDS * SAMPLE_RATE) break;
    std::vector<Segment> segments = _speech.recognise_segments(s, cancel);
    if (!_activity.has_model()) std::erase_if(segments, [](const Segment& g) { return g.no_speech > kNoSpeech; });
    std::vector<FrameSpan> gaps;
    if (_activity.has_model()) gaps = uncovered_speech(std::vector<float>(probs.begin() + static_cast<long>(pos), probs.end()), segments, _rule);
    if (gaps.empty()) {
      text = join_without_repeat(text, joined_segments(segments));
      break;
    }
    const FrameSpan gap{pos + gaps[0].from, pos + gaps[0].to};
    // The words before the stretch stand; those after it are heard again.
    std::vector<Segment> kept;
    for (const auto& seg : segments) {
      if (seg.t0 < static_cast<double>(gaps[0].from) * kFrameSeconds) kept.push_back(seg);
    }
    text = join_without_repeat(text, joined_segments(kept));
    const double at = static_cast<double>(gap.from) * kFrameSeconds, till = static_cast<double>(gap.to) * kFrameSeconds;
    if (retried && gap.from < retried->from + static_cast<size_t>(_rule.min_speech_frames)) {
      // Heard again from its start, the stretch still has no words: once more, on its own.
      const std::vector<Segment> alone =
          _speech.recognise_segments(slice(gap.from > kRetryMargin ? gap.from - kRetryMargin : 0, gap.to + kRetryMargin),
                                     cancel);
      const std::string words = joined_segments(alone);
      if (!words.empty()) {
        text = join_without_repeat(text, words);
      } else {
        ++_empty_stretches;
        log_api().warning("Speech of %s s in a part gave no words, even on its own (from %s s of the part)",
                          seconds_tenths(till - at), seconds_tenths(at));
      }
      pos = gap.to;
      retried.reset();
      continue;
    }
    ++_second_passes;
    log_api().info("Speech of %s s in a part had no words (from %s s of the part); recognising again from there",
                   seconds_tenths(till - at), seconds_tenths(at));
    retried = gap;
    pos = std::max(pos, gap.from > kRetryMargin ? gap.from - kRetryMargin : 0);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace vesk
