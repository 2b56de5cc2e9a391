// Dictation controller and text delivery.
#include "app/api.h"

namespace vesk {

Json Api::toggle_recording() { _start_recording(); return nullptr; }
void Api::_start_recording() {
  if (!_model_obj.load()) {
    _update_settings_status("No model loaded \xE2\x80\x94 install one first", "red");
    return;
  }
}
void Api::_audio_callback(const float*, unsigned long) {}
void Api::_stop_and_transcribe() {}
void Api::_show_overlay(const std::string&, const std::string&) {}
void Api::_hide_overlay() {}
void Api::_paste_text(const std::string&) {}
void Api::_mac_restore_focus() {}

}  // namespace vesk
