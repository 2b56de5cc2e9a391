#pragma once

// Headless Wayland desktops for tests: a real compositor on a private runtime folder, and a
// real text-entry client on it whose text a test reads back.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/xvfb.h"

namespace vesk::test {

enum class CompositorKind {
  Sway,    // wlroots: virtual keyboard and data-control clipboard
  Weston,  // neither
};

// A compositor with the headless backend (no screen, no input devices) that listens in
// `runtime_dir` (created 0700 when missing). Started by the constructor, which returns once
// the compositor accepts clients; ended with the object.
class HeadlessCompositor {
 public:
  HeadlessCompositor(CompositorKind kind, const std::filesystem::path& runtime_dir);
  ~HeadlessCompositor();
  HeadlessCompositor(const HeadlessCompositor&) = delete;
  HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

  // The socket's full path: what wl_display_connect accepts from any environment.
  std::filesystem::path socket_path() const { return runtime_dir_ / socket_; }
  // The environment of a client on this desktop (GTK on its Wayland backend).
  const std::map<std::string, std::string>& env() const { return env_; }
  // What the compositor wrote, for failure messages.
  std::string log() const;

 private:
  std::filesystem::path runtime_dir_;
  std::string socket_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

// A GTK window with one text field, focused at start, that writes its text to a file on every
// change and each focus change to another (the program of tests/e2e/target_window.cpp).
class TextEntryClient {
 public:
  TextEntryClient(const HeadlessCompositor& desktop, const std::filesystem::path& dir);
  TextEntryClient(const TextEntryClient&) = delete;
  TextEntryClient& operator=(const TextEntryClient&) = delete;

  std::string text() const;
  // Waits until the field has the keyboard focus.
  bool wait_focused(std::chrono::milliseconds timeout) const;
  // Waits until the field's text is `expected`.
  bool wait_text(const std::string& expected, std::chrono::milliseconds timeout) const;

 private:
  std::filesystem::path text_file_;
  std::filesystem::path focus_file_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vesk::test
