// Big-endian words as they lie in on-disk records: the value is read and
// written through get/set, the bytes in memory are always most significant
// first, whatever the host's byte order.  The get/put helpers read and write
// such words at any byte position of a record.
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

inline void putBE16(unsigned char* p, uint16_t v)
{
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
inline uint16_t getBE16(const unsigned char* p)
{
  return (uint16_t)(p[0] << 8 | p[1]);
}
inline void putBE32(unsigned char* p, uint32_t v)
{
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
inline uint32_t getBE32(const unsigned char* p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void putBE64(unsigned char* p, uint64_t v)
{
  putBE32(p, (uint32_t)(v >> 32));
  putBE32(p + 4, (uint32_t)v);
}
inline uint64_t getBE64(const unsigned char* p)
{
  return (uint64_t)getBE32(p) << 32 | getBE32(p + 4);
}
