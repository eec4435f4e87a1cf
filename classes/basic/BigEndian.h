// Big-endian words as they lie in on-disk records: the value is read and
// written through get/set, the bytes in memory are always most significant
// first, whatever the host's byte order.
#pragma once

#include <bit>
#include <cstdint>

inline uint32_t beToHost32(uint32_t raw)
{
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap32(raw);
  return raw;
}

inline uint16_t beToHost16(uint16_t raw)
{
  if constexpr (std::endian::native == std::endian::little)
    return __builtin_bswap16(raw);
  return raw;
}

class BigEndUInt32 {
 public:
  uint32_t get() const { return beToHost32(raw); }
  void set(uint32_t v) { raw = beToHost32(v); }

 private:
  uint32_t raw;
};
static_assert(sizeof(BigEndUInt32) == 4);

class BigEndUInt16 {
 public:
  uint16_t get() const { return beToHost16(raw); }
  void set(uint16_t v) { raw = beToHost16(v); }

 private:
  uint16_t raw;
};
static_assert(sizeof(BigEndUInt16) == 2);
