#pragma once

// The GPUs that ggml offers (any of its backends: Vulkan, CUDA, HIP, ...) and the user's
// choice of where recognition and the language model run: Automatic (the first GPU, else the
// CPU), one GPU by its id, or the CPU.

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json_text.h"

namespace vesk {

struct ComputeDevice {
  std::string id;       // ggml's device name ("Vulkan0", "CUDA0"): what the settings store
  std::string name;     // its description ("AMD Radeon 780M (RADV PHOENIX)")
  std::string backend;  // the backend's name in lower case ("vulkan", "cuda", "hip")
  int gpu_index = 0;    // its place among ggml's GPUs, in the registry's order
};

// Settings key of the choice; absent (an older file) means Automatic.
inline constexpr const char* kComputeDeviceKey = "compute_device";
inline constexpr const char* kAutomaticDevice = "auto";
inline constexpr const char* kCpuDevice = "cpu";

// Registers ggml's backends (Debian loads them at run time from its backends folder) unless
// something in this process has already. Idempotent.
void load_compute_backends();

// The GPUs of ggml's registry, discrete and integrated, in its order.
std::vector<ComputeDevice> list_gpu_devices();

// The choice among `gpus`, read from and written to the settings.
class ComputeChoice {
 public:
  ComputeChoice(Settings& config, std::vector<ComputeDevice> gpus);

  const std::vector<ComputeDevice>& gpus() const { return _gpus; }
  // "auto", "cpu" or a GPU's id, as stored (a stored GPU that is gone reads as "auto").
  std::string choice() const;
  // Stores a choice; throws std::invalid_argument for anything but "auto", "cpu" or a listed id.
  void choose(const std::string& choice);
  // The GPU to run on; none means the CPU.
  std::optional<ComputeDevice> target() const;
  // For the page: {"choice", "devices": [{"id", "name"}...]} with Automatic first, each GPU,
  // then the CPU.
  Json to_page() const;

 private:
  Settings& _config;
  std::vector<ComputeDevice> _gpus;
};

}  // namespace vesk
