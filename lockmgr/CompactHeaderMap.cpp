// The byte and bit mapping of a compacted inode header, as one table that
// both directions read, so that packing stays the inverse of expansion.
#include "lockmgr/CompactHeaderMap.h"

#include <cstring>

namespace {

// Whole runs of bytes: compact position, header position, length.
struct Run { int c, h, n; };
constexpr Run runs[] = {
    {44, 0, 8}, {95, 11, 1}, {52, 16, 8}, {60, 24, 8}, {97, 33, 1}, {99, 35, 1},
    {102, 37, 1}, {103, 39, 1}, {68, 40, 24}, {104, 64, 16}, {100, 84, 2},
    {120, 88, 40}, {160, 132, 4},
};

// Bit-packed bytes: for header bits 0-7, the compact bit, or -1 (cleared).
struct Bits { int c, h; int8_t from[8]; };
constexpr Bits bits[] = {
    {92, 8, {5, 6, 7, 0, 1, 2, 3, 4}},
    {93, 9, {3, 4, 5, 6, 7, -1, -1, -1}},
    {94, 10, {7, 6, 5, 4, 3, 0, 1, 2}},
    {96, 32, {-1, -1, -1, 3, 4, 1, 2, -1}},
    {98, 34, {7, 6, 5, 4, 3, 2, 0, 1}},
};

constexpr int stateByte = compactStateByte, stateShift = compactStateShift, stateHeaderPos = 128;

}  // namespace

void compactHeaderExpand(const uint8_t* compactP, uint8_t* headerP)
{
  memset(headerP, 0, cachedInodeHeaderSize);
  for (const Run& r : runs)
    memcpy(headerP + r.h, compactP + r.c, r.n);
  for (const Bits& b : bits) {
    uint8_t v = 0;
    for (int i = 0; i < 8; i++)
      if (b.from[i] >= 0 && (compactP[b.c] >> b.from[i]) & 1)
        v |= (uint8_t)(1u << i);
    headerP[b.h] = v;
  }
  uint32_t state = compactP[stateByte] >> stateShift;
  memcpy(headerP + stateHeaderPos, &state, 4);
}

void compactHeaderPack(const uint8_t* headerP, uint8_t* compactP)
{
  memset(compactP + compactHeaderStart, 0, compactHeaderEnd - compactHeaderStart);
  for (const Run& r : runs)
    memcpy(compactP + r.c, headerP + r.h, r.n);
  for (const Bits& b : bits)
    for (int i = 0; i < 8; i++)
      if (b.from[i] >= 0 && (headerP[b.h] >> i) & 1)
        compactP[b.c] |= (uint8_t)(1u << b.from[i]);
  uint32_t state;
  memcpy(&state, headerP + stateHeaderPos, 4);
  compactP[stateByte] |= (uint8_t)((state & 7) << stateShift);
}
