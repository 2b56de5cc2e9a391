// Audio input devices.
#include "app/api.h"

namespace vesk {

Json Api::get_devices() { return Json::array({Json{{"id", -1}, {"name", "Default (System)"}}}); }
Json Api::set_device(int device_id) {
  _input_device = device_id;
  _config.set("device_id", device_id);
  return nullptr;
}
void Api::_restore_device() { set_device(-1); }

}  // namespace vesk
