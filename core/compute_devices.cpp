/*
 * Turns ggml's device registry into a list of GPUs and resolves the stored setting against such a
 * list. The list is taken once by the constructor, while the setting is read again at each call,
 * so a change made through the settings takes effect at the next question. choice() does the
 * validation that target() and to_page() build on.
 */
#include "core/compute_devices.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace vesk {

void load_compute_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The language-model runtime loads them too when it opens first.
    if (ggml_backend_dev_count() == 0) ggml_backend_load_all();
  });
}

std::vector<ComputeDevice> list_gpu_devices() {
  load_compute_backends();
  std::vector<ComputeDevice> out;
  int gpu_index = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    // Other device types, the CPU among them, are skipped.
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    ComputeDevice d;
    d.id = ggml_backend_dev_name(dev);
    const char* description = ggml_backend_dev_description(dev);
    d.name = description && *description ? description : d.id;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    d.backend = reg ? ggml_backend_reg_name(reg) : d.id;
    std::transform(d.backend.begin(), d.backend.end(), d.backend.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only GPUs advance this number: a registry of CPU, GPU, GPU gives them 0 and 1, although
    // their registry positions are 1 and 2.
    d.gpu_index = gpu_index++;
    out.push_back(std::move(d));
  }
  return out;
}

ComputeChoice::ComputeChoice(Settings& config, std::vector<ComputeDevice> gpus)
    : _config(config), _gpus(std::move(gpus)) {}

std::string ComputeChoice::choice() const {
  const Json stored = _config.get(kComputeDeviceKey);
  if (!stored.is_string()) return kAutomaticDevice;
  const std::string& s = stored.get_ref<const std::string&>();
  if (s == kCpuDevice) return s;
  for (const auto& g : _gpus) {
    if (g.id == s) return s;
  }
  // The setting itself is not rewritten here, so a GPU that is missing for one run is chosen again
  // once it is listed.
  return kAutomaticDevice;
}

void ComputeChoice::choose(const std::string& choice) {
  bool known = choice == kAutomaticDevice || choice == kCpuDevice;
  for (const auto& g : _gpus) known = known || g.id == choice;
  if (!known) throw std::invalid_argument("no such device: " + choice);
  _config.set(kComputeDeviceKey, choice);
}

std::optional<ComputeDevice> ComputeChoice::target() const {
  const std::string c = choice();
  // Without GPUs even the automatic choice ends here, and the caller runs on the CPU.
  if (c == kCpuDevice || _gpus.empty()) return std::nullopt;
  if (c == kAutomaticDevice) return _gpus.front();
  for (const auto& g : _gpus) {
    if (g.id == c) return g;
  }
  return std::nullopt;
}

Json ComputeChoice::to_page() const {
  Json devices = Json::array();
  // The same device that target() picks for the automatic choice, so the label names what will
  // really be used.
  const std::optional<ComputeDevice> first = _gpus.empty() ? std::nullopt : std::optional(_gpus.front());
  devices.push_back(Json{{"id", kAutomaticDevice},
                         {"name", first ? "Automatic (" + first->name + ")" : std::string("Automatic (CPU)")}});
  for (const auto& g : _gpus) devices.push_back(Json{{"id", g.id}, {"name", g.name + " (" + g.backend + ")"}});
  devices.push_back(Json{{"id", kCpuDevice}, {"name", "CPU"}});
  return Json{{"choice", choice()}, {"devices", devices}};
}

}  // namespace vesk
