#include "core/compute.h"

// The cores are counted per system: compute_linux.cpp, compute_win32.cpp.

namespace vesk {

std::unique_lock<std::mutex> take_compute_turn() {
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

}  // namespace vesk
