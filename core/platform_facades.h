#pragma once

// Small interfaces over the platform facilities that the host object uses. Start-up wires
// the real ones; tests use fakes only where a facility lies at the edge of the machine.

#include <memory>
#include <string>

namespace vesk {

// A web-view window that shows one of the program's pages.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Evaluates a script in the page; callable from any thread. The result is not used. A
  // script pushed before the page has loaded runs once it has loaded.
  virtual void evaluate_script(const std::string& script) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
};

// Synthetic keyboard: the paste keystroke.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Presses the modifier ("ctrl" or "cmd"), presses and releases `key`, releases the
  // modifier: four events, no wait between them. Throws on failure.
  virtual void paste_chord(const std::string& modifier, const std::string& key) = 0;
  // Whether a keystroke can reach other programs now; a keyboard that waits for the
  // desktop's approval says no until it has it.
  virtual bool can_type() { return true; }
};

// Clipboard writer: replaces the clipboard's content with a plain text. Throws on failure.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void set_text(const std::string& text) = 0;
};

// Opens an address in the user's default browser; reports whether the launcher accepted.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual bool open(const std::string& uri) = 0;
};

// macOS facilities (AppKit, accessibility). Not available in this build; tests use fakes.
class MacFacade {
 public:
  virtual ~MacFacade() = default;
  // AXIsProcessTrustedWithOptions with AXTrustedCheckOptionPrompt = prompt. Throws when the
  // facility is missing.
  virtual bool is_process_trusted(bool prompt) = 0;
  // NSWorkspace.sharedWorkspace.frontmostApplication; nullptr when it cannot be obtained.
  virtual std::shared_ptr<void> frontmost_application() = 0;
  // activateWithOptions: on a remembered application.
  virtual void activate(const std::shared_ptr<void>& app, unsigned options) = 0;
};

}  // namespace vesk
