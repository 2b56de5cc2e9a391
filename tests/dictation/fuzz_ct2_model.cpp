// libFuzzer target: the model.bin reader must refuse any malformed input with
// ModelFormatError and never read out of bounds.
#include <cstddef>
#include <cstdint>

#include "dictation/ct2_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vesk::Ct2Model m(vesk::memory_source(data, size));
    for (const auto& v : m.variables()) {
      if (v.elements() > (1u << 16)) continue;
      try {
        (void)m.read_all(v);
      } catch (const vesk::ModelFormatError&) {
      }
      (void)m.scalar_int(v.name);
    }
    for (const auto& [alias, target] : m.aliases()) (void)m.find(alias);
  } catch (const vesk::ModelFormatError&) {
  }
  return 0;
}
