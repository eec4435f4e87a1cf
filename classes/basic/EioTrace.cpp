// The kinds of failure already traced, each one word: a hash of the
// operation's name with the code.  Slots are claimed by compare-and-swap,
// so that the module's threads and the host's share it without a lock.
#include "classes/basic/EioTrace.h"

#include <cstdint>

namespace {

uint64_t eioKinds[kEioKinds];

uint64_t kindKey(const char* op, int code)
{
  uint64_t h = 1469598103934665603ull;   // FNV-1a
  for (const char* c = op; *c != '\0'; c++)
    h = (h ^ uint8_t(*c)) * 1099511628211ull;
  h ^= uint64_t(uint32_t(code)) << 17;
  return h != 0 ? h : 1;   // 0 marks a free slot
}

}  // namespace

bool firstEioOfKind(const char* op, int code)
{
  uint64_t key = kindKey(op, code);
  for (uint64_t& slot : eioKinds) {
    uint64_t seen = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (seen == 0 &&
        __atomic_compare_exchange_n(&slot, &seen, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
    if (seen == key)
      return false;
  }
  return false;
}
