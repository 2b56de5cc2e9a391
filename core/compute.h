#pragma once

#include <mutex>

namespace vesk {

// The processor's physical cores this process may run on (threads of one core count once).
int physical_cores();

// Speech recognition and the language model each run on every physical core; they take turns
// so that they never run at once and slow each other down. Held for one recognition or one
// answer.
std::unique_lock<std::mutex> take_compute_turn();

}  // namespace vesk
