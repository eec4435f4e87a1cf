// The compacted inode header: the mapping's bit rules, and packing as the
// exact inverse of expansion for every header that expansion can give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "lockmgr/CompactHeaderMap.h"

namespace {

TEST(CompactHeaderMap, BitRulesMoveEachCompactBitToItsHeaderBit)
{
  struct Case { int cByte, cBit, hByte, hBit; } cases[] = {
      {92, 0, 8, 3}, {92, 4, 8, 7}, {92, 5, 8, 0}, {92, 7, 8, 2},
      {93, 3, 9, 0}, {93, 7, 9, 4},
      {94, 0, 10, 5}, {94, 2, 10, 7}, {94, 3, 10, 4}, {94, 7, 10, 0},
      {96, 1, 32, 5}, {96, 2, 32, 6}, {96, 3, 32, 3}, {96, 4, 32, 4},
      {98, 0, 34, 6}, {98, 1, 34, 7}, {98, 2, 34, 5}, {98, 7, 34, 0},
  };
  for (auto& c : cases) {
    uint8_t comp[compactOpenFileSize] = {}, hdr[cachedInodeHeaderSize];
    comp[c.cByte] = (uint8_t)(1u << c.cBit);
    compactHeaderExpand(comp, hdr);
    uint8_t want[cachedInodeHeaderSize] = {};
    want[c.hByte] = (uint8_t)(1u << c.hBit);
    EXPECT_EQ(memcmp(hdr, want, sizeof hdr), 0) << c.cByte << "." << c.cBit;
  }
  // Bits that have no header bit are dropped.
  uint8_t comp[compactOpenFileSize] = {}, hdr[cachedInodeHeaderSize];
  comp[93] = 0x07;
  comp[96] = 0x01;
  compactHeaderExpand(comp, hdr);
  EXPECT_EQ(hdr[9], 0);
  EXPECT_EQ(hdr[32], 0);
}

TEST(CompactHeaderMap, StateWordsAndDroppedFields)
{
  uint8_t comp[compactOpenFileSize], hdr[cachedInodeHeaderSize];
  memset(comp, 0xFF, sizeof comp);
  comp[96] = (uint8_t)(civCompleteX << 5);
  compactHeaderExpand(comp, hdr);
  uint32_t state;
  memcpy(&state, hdr + 128, 4);
  EXPECT_EQ(state, (uint32_t)civCompleteX);
  for (int zero : {12, 13, 14, 15, 36, 38, 80, 81, 82, 83, 86, 87})
    EXPECT_EQ(hdr[zero], 0) << zero;
  EXPECT_EQ(hdr[104], 0xFF);   // the extended part: compact 136 -> header 104
  EXPECT_EQ(hdr[135], 0xFF);
}

TEST(CompactHeaderMap, PackingIsTheInverseOfExpansion)
{
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    uint8_t comp[compactOpenFileSize] = {}, hdr[cachedInodeHeaderSize], again[compactOpenFileSize] = {};
    for (int i = compactHeaderStart; i < compactHeaderEnd; i++)
      comp[i] = (uint8_t)rng();
    compactHeaderExpand(comp, hdr);
    compactHeaderPack(hdr, again);
    uint8_t hdr2[cachedInodeHeaderSize];
    compactHeaderExpand(again, hdr2);
    ASSERT_EQ(memcmp(hdr, hdr2, sizeof hdr), 0);
    // Everything expansion reads survives the round trip (bits it drops do not).
    comp[93] &= 0xF8;
    comp[96] &= 0xFE;
    ASSERT_EQ(memcmp(comp + compactHeaderStart, again + compactHeaderStart,
                     compactHeaderEnd - compactHeaderStart), 0) << round;
  }
}

}  // namespace
