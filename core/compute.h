#pragma once

#include <mutex>
#include <vector>

namespace vesk {

// The processor's physical cores this process may run on (threads of one core count once).
int physical_cores();

// The physical cores that other programs leave free right now, at least one: the cores less
// the threads that are runnable besides the caller (the fewest of a few quick looks, so that a
// thread that runs for a moment does not count; when this process may use some of the
// machine's processors only, the runnable threads that last ran on those). Recognition runs on
// this many threads: on cores that other programs keep busy, more threads than free cores only
// wait for each other (ggml's threads spin at every step until the last one is done, and the
// last one waits for a core). On Windows, which keeps no such count that is cheap to read,
// every physical core.
int free_physical_cores();

// The runnable threads besides the caller that last ran on one of `processors` (numbered as
// the system numbers them); -1 where the system does not tell.
int runnable_threads_on(const std::vector<int>& processors);

// Speech recognition and the language model each run on every physical core; they take turns
// so that they never run at once and slow each other down. Held for one recognition or one
// answer.
std::unique_lock<std::mutex> take_compute_turn();

}  // namespace vesk
