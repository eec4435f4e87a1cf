// ByteRange: an inclusive range of 64-bit byte offsets of a file; an end of
// all ones means up to the end of the file, however far it grows.
#pragma once

#include <cstdint>

struct ByteRange {
  static constexpr uint64_t infinity = 0xFFFFFFFFFFFFFFFFull;
  uint64_t start;
  uint64_t end;
};
