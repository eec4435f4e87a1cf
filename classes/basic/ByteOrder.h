// Byte order, the one place for it: words of on-disk records and messages
// read and written most significant first, least significant first or in
// a sender's order; in-place swaps; and a bounds-checked cursor that reads
// a received payload field by field and a writer that builds one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

// --- Swaps

template <typename T>
inline T byteSwap(T v)
{
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 2)
    return (T)__builtin_bswap16((uint16_t)v);
  else if constexpr (sizeof(T) == 4)
    return (T)__builtin_bswap32((uint32_t)v);
  else
    return (T)__builtin_bswap64((uint64_t)v);
}

// v swapped when `swap` is set: the converter of a record written by a
// node of the other byte order.
template <typename T>
inline T swapIf(T v, bool swap)
{
  return swap ? byteSwap(v) : v;
}

inline uint32_t beToHost32(uint32_t raw)
{
  return swapIf(raw, std::endian::native == std::endian::little);
}

inline uint16_t beToHost16(uint16_t raw)
{
  return swapIf(raw, std::endian::native == std::endian::little);
}

// --- Big-endian words as members of on-disk records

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

// --- Words at any byte position, most significant first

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

// --- Least significant first

inline void putLE16(unsigned char* p, uint16_t v)
{
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}
inline uint16_t getLE16(const unsigned char* p)
{
  return (uint16_t)(p[0] | p[1] << 8);
}
inline void putLE32(unsigned char* p, uint32_t v)
{
  putLE16(p, (uint16_t)v);
  putLE16(p + 2, (uint16_t)(v >> 16));
}
inline uint32_t getLE32(const unsigned char* p)
{
  return (uint32_t)getLE16(p) | (uint32_t)getLE16(p + 2) << 16;
}
inline void putLE64(unsigned char* p, uint64_t v)
{
  putLE32(p, (uint32_t)v);
  putLE32(p + 4, (uint32_t)(v >> 32));
}
inline uint64_t getLE64(const unsigned char* p)
{
  return (uint64_t)getLE32(p) | (uint64_t)getLE32(p + 4) << 32;
}

// --- In the order a flag gives (a message's sender's order)

inline uint16_t getOrdered16(const unsigned char* p, bool big)
{
  return big ? getBE16(p) : getLE16(p);
}
inline uint32_t getOrdered32(const unsigned char* p, bool big)
{
  return big ? getBE32(p) : getLE32(p);
}
inline uint64_t getOrdered64(const unsigned char* p, bool big)
{
  return big ? getBE64(p) : getLE64(p);
}
inline void putOrdered16(unsigned char* p, uint16_t v, bool big)
{
  big ? putBE16(p, v) : putLE16(p, v);
}
inline void putOrdered32(unsigned char* p, uint32_t v, bool big)
{
  big ? putBE32(p, v) : putLE32(p, v);
}
inline void putOrdered64(unsigned char* p, uint64_t v, bool big)
{
  big ? putBE64(p, v) : putLE64(p, v);
}

// --- In this node's own order (records that keep the writer's order)

inline uint16_t getHost16(const unsigned char* p)
{
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t getHost32(const unsigned char* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t getHost64(const unsigned char* p)
{
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void putHost16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void putHost32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void putHost64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, 8); }

// --- A bounds-checked cursor over a received payload
//
// A read past the end gives zero (or null), does not move the cursor and
// clears ok(), so a decoder may read every field and test once at the end.
class ByteReader {
 public:
  ByteReader(const void* data, uint32_t len, bool big)
      : p(static_cast<const unsigned char*>(data)), n(len), big(big) {}

  bool ok() const { return good; }
  bool has(uint32_t k) const { return n - off >= k; }
  uint32_t offset() const { return off; }
  uint32_t remaining() const { return n - off; }
  const unsigned char* rest() const { return p + off; }
  bool bigEndian() const { return big; }

  uint8_t u8() { return take(1) ? p[off - 1] : 0; }
  uint16_t u16() { return take(2) ? getOrdered16(p + off - 2, big) : 0; }
  uint32_t u32() { return take(4) ? getOrdered32(p + off - 4, big) : 0; }
  uint64_t u64() { return take(8) ? getOrdered64(p + off - 8, big) : 0; }
  int32_t i32() { return (int32_t)u32(); }
  int64_t i64() { return (int64_t)u64(); }
  bool bytes(void* out, uint32_t k)
  {
    if (!take(k))
      return false;
    std::memcpy(out, p + off - k, k);
    return true;
  }
  bool skip(uint32_t k) { return take(k); }
  // Marks the payload broken, for a decoder's own checks (a count that
  // cannot fit, a bad tag).
  void fail() { good = false; }
  // A NUL-terminated text within the payload; null when it has no end.
  const char* cstr()
  {
    const void* z = off < n ? std::memchr(p + off, 0, n - off) : nullptr;
    if (z == nullptr) {
      good = false;
      return nullptr;
    }
    const char* s = (const char*)(p + off);
    off = (uint32_t)((const unsigned char*)z - p) + 1;
    return s;
  }

 private:
  bool take(uint32_t k)
  {
    if (!has(k)) {
      good = false;
      return false;
    }
    off += k;
    return true;
  }

  const unsigned char* p;
  uint32_t n;
  bool big;
  uint32_t off = 0;
  bool good = true;
};

// --- A payload built field by field in a chosen byte order
class ByteWriter {
 public:
  explicit ByteWriter(bool big) : big(big) {}

  void u8(uint8_t v) { s.push_back((char)v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(const void* d, size_t k) { s.append((const char*)d, k); }
  void cstr(const char* t) { s.append(t, std::strlen(t) + 1); }

  const char* data() const { return s.data(); }
  int len() const { return (int)s.size(); }
  std::string s;

 private:
  void put(uint64_t v, int k)
  {
    unsigned char b[8];
    if (k == 2)
      putOrdered16(b, (uint16_t)v, big);
    else if (k == 4)
      putOrdered32(b, (uint32_t)v, big);
    else
      putOrdered64(b, v, big);
    s.append((const char*)b, (size_t)k);
  }

  bool big;
};
