#pragma once

// The dictation session: the hotkey's toggle, capture from the chosen input device, and the
// dictation worker that recognises, rewrites and delivers a finished recording.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/json_text.h"
#include "core/platform_facades.h"
#include "core/surface.h"
#include "dictation/audio.h"
#include "dictation/language_switch.h"
#include "dictation/live_recognition.h"
#include "dictation/quiet_media.h"
#include "dictation/recording_file.h"
#include "dictation/speech.h"
#include "postprocess/llm.h"

namespace vesk {

// A recording stops and is transcribed after this long unless the setting
// `max_recording_minutes` says otherwise.
inline constexpr double kDefaultMaxRecordingMinutes = 10;
// The range the setting may take (one second to a day); values outside are clamped, with a
// line in the log.
inline constexpr double kMinRecordingMinutes = 1.0 / 60;
inline constexpr double kMaxRecordingMinutes = 24 * 60;

// The machine's facilities that a dictation uses; empty members are missing facilities.
struct DictationDeps {
  std::shared_ptr<AudioSystem> audio;   // PortAudio
  std::shared_ptr<Keyboard> keyboard;   // the paste keystroke
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<MacFacade> mac;       // macOS only
  std::string platform;                 // "linux", "darwin", "win32"
  // The desktop lets no program press keys for another: a dictation only puts its text on
  // the clipboard, and the pill and status ask the user to paste.
  bool clipboard_only = false;
  // The desktop's media players, paused while dictating when the user wants (quiet_media).
  std::shared_ptr<MediaPlayers> media;
  // The focused object as the accessibility bus tells it; empty: the facility is missing.
  std::shared_ptr<FocusedField> focus;
};

// What the pill and status say when the text is on the clipboard and the user pastes.
inline const std::string kCopiedOnly = "Copied \xE2\x80\x94 press Ctrl+V";
// How long that pill stays unless a new recording starts.
inline constexpr std::chrono::milliseconds kCopiedPillTime{2000};
// How long the paste waits for the keyboard focus to leave the program's own windows (a
// desktop hands it back a moment after a window of ours has gone) before the user is asked
// to paste instead.
inline constexpr std::chrono::milliseconds kFocusReturnWait{1000};
// How long a window has to fetch the text after the paste keystroke before the paste counts
// as not taken.
inline constexpr std::chrono::milliseconds kPasteFetchWait{2000};
// How long a field that tells its text has to show the pasted words after the keystroke.
inline constexpr std::chrono::milliseconds kPasteShowWait{1000};

// One dictation, from the start of its recording to its end. Several may be under way at once
// (one recording, earlier ones being recognised or delivered); each one's announcements (the
// pill and the status) reach the user only while it is the newest one under way, so an
// earlier dictation that ends never hides or overwrites a later one's.
struct Dictation {
  std::uint64_t id = 0;
  // Until its worker starts to deliver, a cancel may end the dictation; after that none can.
  enum Stage : int { kUnderWay, kCancelled, kDelivering };
  std::atomic<int> stage{kUnderWay};
  // Set by a cancel: the recognition or rewrite under way ends as soon as it can.
  std::atomic<bool> stop_recognition{false};
  std::shared_ptr<LiveRecognizer> live;
  // Read when its recording starts: the silence after speech that stops it (nothing: it stops
  // only when asked), and whether the pill shows its words while it is recorded and its final
  // text after the paste.
  std::optional<double> auto_stop;
  bool live_text = false;
  // The recording on disk: written while it is captured, then its file.
  std::unique_ptr<RecordingSpool> spool;
  // The recording at 16 kHz for a recognition of the whole, fed by the spool's turns.
  std::shared_ptr<KeptRecording> kept;
  std::optional<std::filesystem::path> audio_file;
  // The file as it was made, until the dictation has settled it (a clear of the history leaves
  // it alone meanwhile).
  std::optional<std::filesystem::path> disk_file;
  // What becomes of the file: dropped (cancelled, no speech), kept for Retry (its text is in
  // the history), or left for the next start to recover (the text went nowhere).
  enum Outcome : int { kLeaveFile, kDropFile, kInHistory };
  Outcome outcome = kLeaveFile;
  // Its latest announcement, shown again when a later dictation ends before it.
  std::optional<std::pair<std::string, std::string>> pill;    // text, colour
  std::optional<std::pair<std::string, std::string>> status;  // text, colour
  // Its last status has told how it ended: what it showed is never brought back.
  bool told = false;
};

// A recording that auto-stop may end holds at least this much speech: a breath or a click
// before the user begins never stops it.
inline constexpr double kAutoStopMinSpeech = 0.3;
// The pill counts down the last stretch of the silence that ends a recording.
inline constexpr double kAutoStopCountdown = 1.0;
// A toggle this soon after a recording stopped by itself (silence, its length limit) is the
// stop the user was about to give: it starts no new recording.
inline constexpr std::chrono::milliseconds kLateStopPress{1500};

class DictationSession {
 public:
  DictationSession(DictationDeps deps, SpeechHolder& speech, TextRewriter& rewriter, Settings& config,
                   UserSurface& surface);
  ~DictationSession();
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  // Starts a recording, or hands the running one to a dictation worker. Ignored while a
  // worker is still closing the stream, and once within kLateStopPress after a recording
  // stopped by itself (late_stop_press).
  void toggle();
  // Whether a toggle now is the late stop of a recording that stopped by itself: the first
  // one within kLateStopPress of that stop is, and the pill says the recording had stopped.
  bool late_stop_press();
  // The clock of the moment after a recording stopped by itself; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Explicit halves of the toggle, for commands that say what they want: `start` does nothing
  // while recording or closing, `stop` nothing unless recording. Each reports whether it acted.
  bool start();
  bool stop();
  // Discards the running recording, or else the newest dictation that is still being
  // recognised or rewritten: nothing of it is pasted or added to the history; the status says
  // "Cancelled". Reports whether there was one to cancel.
  bool cancel();
  void start_recording();
  // Language at hand: `code` (the command line), or else the ticked language after the
  // current one (the language hotkey), becomes the spoken language from the next recognition
  // on. The pill says so (the language beside a dictation under way, else a notice) and so
  // does the page's language list. Nothing changes when the code is unknown, the loaded model
  // recognises English alone, or there is nothing to switch to; `problem` then says why, and so
  // does the pill unless a dictation is under way.
  LanguageStep change_language(const std::optional<std::string>& code = std::nullopt);
  // The language the pill shows for a dictation: the code, or "" when automatic.
  std::string pill_language() const;
  void audio_callback(const float* block, unsigned long frames);
  // The dictation worker: stops the stream, recognises, rewrites, pastes, records. Every
  // exit hides the pill (unless a later dictation holds it), leaves the record button off and
  // sets a status that says how it ended; the text reaches the page and the history whatever
  // the paste does. A stream that fails to stop still gives what it captured.
  void stop_and_transcribe(const std::shared_ptr<Dictation>& d);
  // `mic_error`: the stream's failure to stop, told with the outcome.
  void deliver(Dictation& d, const KeptRecording& recording,
               std::chrono::steady_clock::time_point stop_began, const std::string& mic_error);
  // The language model's rewrite of `raw` into `processed` when post-processing is on; a
  // failure or a cut answer keeps `processed` and says so in the status.
  void rewrite(Dictation& d, const std::string& raw, std::string& processed,
               std::optional<std::string>& instruction_name);
  // Clipboard, then the paste keystroke; `on_clipboard` tells a failure of the keystroke
  // from one of the clipboard. Throws on either failure. Returns true when no keystroke may
  // reach other programs here (now): the text is on the clipboard and the user pastes.
  // One delivery at a time: the clipboard is not replaced until the previous keystroke's
  // target has had time to read it, and the user's own clipboard text (when it is to be put
  // back) comes back once the last of overlapping deliveries is done.
  // `outcome` gets a short account for the dictation's log line.
  bool paste_text(const std::string& text, bool* on_clipboard = nullptr, std::string* outcome = nullptr);
  // The text to put on the clipboard: `text` fitted to the text before the caret when the
  // focused field tells it (fit_to_text_before), else joined to the dictation pasted before
  // into the same window (`target`: its class, or its program on the accessibility bus;
  // join_dictation).
  std::string join_to_last_paste(const std::string& text, const std::string& target,
                                 const std::optional<FocusedObject>& field, bool space_between);
  // Called once a text has reached its window (or the clipboard for the user to paste).
  void remember_paste(const std::string& target, const std::string& pasted);
  // Waits up to kPasteShowWait until the field's text before its caret ends in `pasted`.
  bool field_shows(const FocusedObject& field, const std::string& pasted) const;
  // Waits up to kFocusReturnWait until no window of the program holds the keyboard focus;
  // false when one still does.
  bool focus_left_program() const;
  // Waits up to kPasteFetchWait until another program has fetched the pasted text, counted
  // from `before`.
  bool text_fetched_since(unsigned long before) const;
  void show_pill(const std::string& text, const std::string& color);
  void hide_pill();
  // Keeps the pill up for kCopiedPillTime, or until a later dictation starts.
  void linger_pill(const Dictation& d);
  void mac_restore_focus();
  // The page's last transcription, and the history entry; `recording`: the name of the
  // recording file the text came from (History::append).
  void show_transcription(const std::string& raw, const std::string& final_text,
                          const std::optional<std::string>& instruction_name,
                          const std::optional<std::string>& recording = std::nullopt);
  void append_history(const std::string& raw, const std::string& processed,
                      const std::optional<std::string>& instruction_name,
                      const std::optional<std::string>& recording = std::nullopt);

  // ---- the recordings on disk ---------------------------------------------------------------
  std::filesystem::path recordings_folder() const;
  // What becomes of a finished dictation's file (see Dictation::Outcome).
  void settle_recording(Dictation& d);
  // Recognises the recordings a crash left behind and adds their text to the history (never
  // pasted; rewritten as a dictation's text is), with a notice for each; the newest becomes the
  // kept recording. Each file is read a piece at a time, the status telling how far it is.
  // A file whose name a history entry carries is done already and goes; an empty one goes
  // quietly; one longer than the recording limit is kept aside, untried, with a notice.
  void recover_recordings();
  // recover_recordings on a thread of its own (start-up goes on meanwhile); nothing while one
  // runs. The session's end stops the recognition or the rewrite under way; the recording it
  // did not finish stays for the next start.
  void start_recovery();
  // The recordings on disk that no dictation under way owns: the kept one, those a crash
  // left, and those kept aside. Part of clearing the history, before the history itself: a
  // recording being recovered meanwhile then either is in the history already, or its file is
  // gone and its words are dropped.
  void clear_recordings();
  // Recognises the kept recording again (another model, say) on a thread of its own and adds
  // the text to the history; nothing is pasted. {"ok": true}, or {"error"} at once when there
  // is no kept recording or no model.
  Json retry_last();
  bool has_last_recording() const;

  // ---- input devices ---------------------------------------------------------------------
  Json devices();
  void set_device(int device_id);
  // The saved device when it is still there, else the default.
  void restore_device();

  // ---- state ---------------------------------------------------------------------------
  DictationDeps _deps;
  SpeechHolder& _speech;
  TextRewriter& _rewriter;
  Settings& _config;
  UserSurface& _surface;

  std::atomic<bool> _is_recording{false};
  std::atomic<bool> _is_closing{false};  // a dictation worker is closing the stream
  std::mutex _toggle_mu;                 // one toggle decision at a time
  std::shared_ptr<Dictation> _current;   // the recording's dictation
  // When the last recording stopped by itself, and its dictation, until a toggle takes it as
  // its stop or a recording starts (under _toggle_mu).
  std::optional<std::chrono::steady_clock::time_point> _stopped_itself_at;
  std::weak_ptr<Dictation> _stopped_itself;
  bool late_stop_press_locked();
  std::shared_ptr<AudioBuffer> _audio_chunks;
  // Sealed when a stream fails to stop: the capture callback then adds nothing more, so the
  // worker may read what was captured.
  struct Capture {
    std::mutex mu;
    bool sealed = false;
  };
  std::shared_ptr<Capture> _capture;
  std::shared_ptr<InputStream> _stream;
  std::shared_ptr<LiveRecognizer> _live;  // recognises the running recording while it runs
  std::vector<std::shared_ptr<LiveRecognizer>> _live_cancelled;  // ending; dropped once ended
  std::shared_ptr<Keyboard> _keyboard;
  // Pauses the players while dictations that began with quiet media on are under way (and
  // plays again, at start, those an earlier run left paused).
  MediaQuieter _quiet{_deps.media, paused_players_record()};
  std::atomic<int> _input_device{-1};  // -1: the system default (nothing)
  std::atomic<int> _device_sample_rate{16000};
  std::shared_ptr<void> _prev_active_app;  // macOS: the remembered application
  // Told when a dictation that a cancel may still end begins (true: a recording starts) and
  // when none is left (false: each has been cancelled or has begun to deliver).
  std::function<void(bool cancellable)> _on_cancellable;

  // ---- the recordings on disk, continued ---------------------------------------------------
  // The recording of `d` can no longer be written (a full disk): the user is told at once,
  // and the recording goes on in memory.
  void tell_not_on_disk(Dictation& d, const std::string& reason);
  // A status of the recovery, unless a dictation under way holds the status.
  void recovery_status(const std::string& text, const std::string& color);
  std::mutex _files_mu;
  std::set<std::filesystem::path> _files_under_way;  // the files of the dictations under way
  // A clear of the recordings and a recovered text's entry in the history, one at a time.
  std::mutex _clear_mu;
  std::atomic<bool> _recovering{false};
  std::atomic<bool> _stop_recovery{false};
  std::mutex _recovery_mu;                  // guards the pointer below
  Dictation* _recovery_rewrite = nullptr;  // the recovered text being rewritten
  std::thread _recovery;

  // ---- the dictations under way ------------------------------------------------------------
  std::shared_ptr<Dictation> begin_dictation();
  // The dictation's pill and status; shown only while it is the newest one under way.
  void announce_pill(Dictation& d, const std::string& text, const std::string& color);
  void announce_status(Dictation& d, const std::string& text, const std::string& color);
  // Its last status: how it ended.
  void announce_outcome(Dictation& d, const std::string& text, const std::string& color);
  // The words recognised so far of the dictation's recording, in its pill.
  void announce_words(Dictation& d, const std::string& words);
  // The dictation is over: when it was the newest one, the pill and status go back to the
  // newest one still under way, or the pill hides. Ending it twice does nothing.
  void end_dictation(const Dictation& d);
  bool is_newest(const Dictation& d);
  // Moves the dictation from kUnderWay to `to`; false when it had moved already.
  bool move_stage(Dictation& d, Dictation::Stage to);
  void cancellable_changed_locked();
  std::mutex _flights_mu;
  std::vector<std::shared_ptr<Dictation>> _flights;  // under way, oldest first
  std::uint64_t _next_dictation = 0;
  bool _cancellable = false;

  // One delivery at a time (see paste_text).
  std::mutex _paste_mu;
  std::mutex _paste_count_mu;
  int _deliveries = 0;                                 // waiting or delivering
  bool _clipboard_saved = false;                      // the user's clipboard was read
  std::optional<std::string> _clipboard_to_restore;   // its text, put back after the last
  std::chrono::steady_clock::time_point _clipboard_free_at{};  // the last paste has been read

  // The live input level and the count of captured blocks of the running recording, written
  // by the capture callback; one for the session's life, reset by each recording.
  struct CaptureMeter {
    std::atomic<float> peak_rms{0};
    std::atomic<std::uint64_t> blocks{0};
  };
  const std::shared_ptr<CaptureMeter> _meter = std::make_shared<CaptureMeter>();
  // The start or stop tone, when the user wants them; played on a thread of its own.
  void play_cue(bool start);
  // The pill's elapsed time and input level; the cap timer calls it while recording.
  void show_meter(double seconds);

  // The last text put on the clipboard for a paste into each window (by its class, or its
  // program on the accessibility bus; "" where neither can be told).
  std::mutex _last_paste_mu;
  std::map<std::string, std::string> _last_paste;

  // The recording cap: one timer thread for the session's life, armed by each recording.
  double cap_minutes() const;
  void arm_cap();
  void clear_cap();
  void cap_loop();
  // Stops the armed recording `id` as the hotkey would, unless it has ended or is ending;
  // `silence`: after that many seconds without speech, else at its length limit.
  void stop_at_cap(std::uint64_t id, std::optional<double> silence = std::nullopt);
  // What the cap timer shows and decides from the recording's live recogniser at each tick:
  // the words so far and the auto-stop. Cap timer thread only.
  struct Following {
    std::uint64_t id = 0;
    std::uint64_t words_version = 0;
    std::string words;
    bool counting_down = false;
    // Set when the silence was heard only once it had lasted (the worker was recognising):
    // the countdown then runs its last second on the clock, and the stop comes at its end.
    std::optional<std::chrono::steady_clock::time_point> late_stop;
  };
  void follow_speech(Following& f, std::uint64_t id, Dictation& d, const LiveRecognizer& live);
  std::mutex _cap_mu;
  std::condition_variable _cap_cv;
  std::uint64_t _cap_id = 0;  // the armed recording
  std::optional<std::chrono::steady_clock::time_point> _cap_deadline;
  std::shared_ptr<Dictation> _cap_dictation;  // the armed recording's dictation
  std::shared_ptr<LiveRecognizer> _cap_live;  // and its live recogniser (nothing: none)
  double _cap_minutes = kDefaultMaxRecordingMinutes;  // the armed recording's cap
  std::chrono::steady_clock::time_point _cap_warn_at;
  std::chrono::steady_clock::time_point _meter_next;
  std::chrono::steady_clock::time_point _recording_began;
  bool _cap_warned = false;
  bool _cap_stop = false;
  std::thread _cap_timer;  // last: started when everything above exists
};

}  // namespace vesk
