// The memory-mapping descriptor of the shared regions: exchanged with the
// daemon by copy-in and copy-out, kept in the module's table of 8 recorded
// regions, and the form of the shared segment's own table of mappings.
// One declaration for the daemon, the module and the host.
#pragma once

#include <cstdint>

struct cxiMemoryMapping_t {
  uint64_t address;  // start of the region in the mapping process
  uint32_t size;     // in units of 1024 bytes; 0: names no memory (entry free)
  int16_t index;     // entry in the module's table, -1 when not recorded there
  uint16_t kept;     // passed through unchanged
};
static_assert(sizeof(cxiMemoryMapping_t) == 16);

constexpr int MAX_MEMORY_MAPPINGS = 8;

inline bool IsMemoryMappingFree(const cxiMemoryMapping_t* m)
{
  return m->size == 0;
}

inline void InitMemoryMapping(cxiMemoryMapping_t* m)
{
  m->address = 0;
  m->size = 0;
  m->index = -1;
  m->kept = 0;
}
