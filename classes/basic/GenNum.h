// A file's generation number.  It is kept in disk byte order wherever it is
// stored (on disk, in memory and in messages); raw holds those four bytes,
// and value() their number.
#pragma once

#include <cstdint>

#include "classes/basic/ByteOrder.h"

struct GenNum {
  uint32_t raw;   // the four bytes as stored

  static constexpr uint32_t first = 65536;
  static constexpr uint32_t last = 0xFFFFFFFD;
  static constexpr uint32_t any = 0xFFFFFFFF;

  GenNum() : raw(0) {}
  // From the stored bytes.
  GenNum(uint32_t stored) : raw(stored) {}
  operator uint32_t() const { return raw; }

  static GenNum of(uint32_t v)
  {
    GenNum g;
    putBE32(reinterpret_cast<unsigned char*>(&g.raw), v);
    return g;
  }
  uint32_t value() const { return getBE32(reinterpret_cast<const unsigned char*>(&raw)); }
  // The generation a reused inode gets next: one more from 65536 up to
  // 0xFFFFFFFD, else 65536.
  GenNum next() const
  {
    uint32_t v = value();
    return of(v >= first && v <= last ? v + 1 : first);
  }
};
static_assert(sizeof(GenNum) == 4);
