#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/compute.h"

namespace vesk {

int physical_cores() {
  static const int n = [] {
    // The processors this process may run on: its affinity in its processor group (the only
    // one on machines of up to 64 processors). A process that spans several groups may run on
    // all of them.
    USHORT group = 0;
    DWORD_PTR allowed = 0, system = 0;
    bool one_group = GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system) && allowed != 0;
    if (one_group && GetActiveProcessorGroupCount() > 1) {
      USHORT group_count = 1;
      one_group = GetProcessGroupAffinity(GetCurrentProcess(), &group_count, &group) && group_count == 1;
    }
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      if (!GetLogicalProcessorInformationEx(
              RelationProcessorCore, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()), &size)) {
        buffer.clear();
      }
    }
    // One record per physical core, with the processors (hardware threads) it holds.
    int cores = 0;
    for (DWORD at = 0; at + sizeof(DWORD) * 2 <= buffer.size();) {
      const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + at);
      if (info->Size == 0 || at + info->Size > buffer.size()) break;
      if (info->Relationship == RelationProcessorCore) {
        bool usable = !one_group;
        for (WORD g = 0; g < info->Processor.GroupCount && !usable; ++g) {
          const GROUP_AFFINITY& mask = info->Processor.GroupMask[g];
          usable = mask.Group == group && (mask.Mask & allowed) != 0;
        }
        cores += usable ? 1 : 0;
      }
      at += info->Size;
    }
    if (cores == 0) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return cores;
  }();
  return n;
}

// Windows offers no cheap count of the threads waiting for a processor (Linux's
// procs_running): every physical core counts as free.
int free_physical_cores() { return physical_cores(); }

int runnable_threads_on(const std::vector<int>&) { return -1; }

}  // namespace vesk
