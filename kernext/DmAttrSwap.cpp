// Byte-order conversion of data management's attribute values for the
// attribute images of another byte order.
#include "kernext/DmAttrSwap.h"

#include <cstdint>
#include <cstring>

namespace {

bool named(int nameLen, const char* name, const char* want)
{
  return nameLen == (int)std::strlen(want) && std::memcmp(name, want, (size_t)nameLen) == 0;
}

template <typename T>
void swapAt(char* p)
{
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 4)
    v = __builtin_bswap32(v);
  else
    v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// A managed region: offset (64 bits), size (64 bits), flags (32 bits), 4
// bytes of padding.
constexpr int kRegionBytes = 24;

}  // namespace

void dmSwapAttrValue(int nameLen, const char* name, int valueLen, char* value)
{
  if (named(nameLen, name, "eventlist") && valueLen >= 4) {
    swapAt<uint32_t>(value);
    return;
  }
  if (!named(nameLen, name, "region"))
    return;
  for (int at = 0; at + kRegionBytes <= valueLen; at += kRegionBytes) {
    swapAt<uint64_t>(value + at);
    swapAt<uint64_t>(value + at + 8);
    swapAt<uint32_t>(value + at + 16);
  }
}
