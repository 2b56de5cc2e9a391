// Audio input devices: the list, the choice and its restore at start-up.
#include <cmath>

#include "app/api.h"
#include "core/logging.h"
#include "dictation/catalogue.h"
#include "dictation/devices.h"

namespace vesk {

Json get_input_devices(AudioSystem& audio) {
  Json out = Json::array();
  for (const AudioDeviceInfo& d : audio.devices()) {
    if (d.max_input_channels > 0) {
      out.push_back(Json{{"id", d.index}, {"name", d.name + " (" + d.host_api + ")"}});
    }
  }
  return out;
}

Json Api::get_devices() {
  Json out = Json::array({Json{{"id", -1}, {"name", "Default (System)"}}});
  if (_deps.audio) {
    for (auto& d : get_input_devices(*_deps.audio)) out.push_back(d);
  }
  return out;
}

Json Api::set_device(int device_id) {
  if (device_id == -1) {
    int rate = SAMPLE_RATE;
    try {
      if (_deps.audio) {
        if (auto def = _deps.audio->default_input_device()) {
          rate = static_cast<int>(std::trunc(_deps.audio->device_default_rate(*def)));
        }
      }
    } catch (...) {
      rate = SAMPLE_RATE;
    }
    _input_device = -1;
    _device_sample_rate = rate;
  } else {
    _input_device = device_id;
    if (!_deps.audio) throw std::runtime_error("Error querying device " + std::to_string(device_id));
    // A failed query leaves the previous rate and saves nothing; the page call fails.
    _device_sample_rate = static_cast<int>(std::trunc(_deps.audio->device_default_rate(device_id)));
  }
  _config.set("device_id", device_id);
  return nullptr;
}

void Api::_restore_device() {
  const Json saved = _config.get("device_id");
  int choice = -1;
  if (saved.is_number_integer() && saved.get<long long>() != -1) {
    try {
      for (const auto& d : _deps.audio ? get_input_devices(*_deps.audio) : Json::array()) {
        if (d["id"].get<long long>() == saved.get<long long>()) choice = d["id"].get<int>();
      }
    } catch (...) {
      choice = -1;
    }
  }
  try {
    set_device(choice);
  } catch (const std::exception& e) {
    // The device vanished between the listing and the query: fall back to the default so
    // that start-up goes on to load the speech model.
    log_api().warning("Input device %s is not available (%s); using the default", choice, e.what());
    set_device(-1);
  }
}

}  // namespace vesk
