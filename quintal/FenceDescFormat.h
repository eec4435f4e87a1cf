// The fence descriptor of two-node operation: a 540-byte big-endian record
// at byte 1536 of each directly attached disk, after the disk descriptor
// and the network-shared-disk descriptor.  The node that holds the disks
// writes its id there; a cleared record carries only a text.  Explicit
// encode and decode; readers take a record as a descriptor only with its
// magic and a checksum that matches.
#pragma once

#include <cstdint>
#include <cstring>

#include "classes/basic/Checksum.h"
#include "quintal/GsStateFormat.h"

constexpr long FENCE_DESC_OFFSET = 1536;
constexpr int FENCE_DESC_LEN = 540;
constexpr uint32_t FENCE_DESC_MAGIC = 0xD3938578;
constexpr uint32_t FENCE_DESC_VERSION = 1;
constexpr int FENCE_DESC_CKSUM_OFF = 12;
constexpr int FENCE_DESC_TEXT_OFF = 60;
constexpr int FENCE_DESC_TEXT_LEN = 480;

struct fence_disk_desc_t {
  uint32_t magic;
  uint32_t version;
  uint32_t length;
  uint32_t checksum;
  int32_t id;                        // fencing node's address plus 1, 0 beyond the node table
  uint8_t reserved[40];              // zero
  char text[FENCE_DESC_TEXT_LEN];    // zero-terminated, zero-padded
};


inline void encodeFenceDesc(const fence_disk_desc_t& d, unsigned char out[FENCE_DESC_LEN])
{
  putBE32(out + 0, d.magic);
  putBE32(out + 4, d.version);
  putBE32(out + 8, d.length);
  putBE32(out + 12, d.checksum);
  putBE32(out + 16, (uint32_t)d.id);
  memcpy(out + 20, d.reserved, sizeof d.reserved);
  memcpy(out + FENCE_DESC_TEXT_OFF, d.text, FENCE_DESC_TEXT_LEN);
}

inline fence_disk_desc_t decodeFenceDesc(const unsigned char in[FENCE_DESC_LEN])
{
  fence_disk_desc_t d;
  d.magic = getBE32(in + 0);
  d.version = getBE32(in + 4);
  d.length = getBE32(in + 8);
  d.checksum = getBE32(in + 12);
  d.id = (int32_t)getBE32(in + 16);
  memcpy(d.reserved, in + 20, sizeof d.reserved);
  memcpy(d.text, in + FENCE_DESC_TEXT_OFF, FENCE_DESC_TEXT_LEN);
  d.text[FENCE_DESC_TEXT_LEN - 1] = '\0';
  return d;
}

// The record checksum over the encoded descriptor, its checksum word zero.
inline uint32_t fenceDescChecksum(const fence_disk_desc_t& d)
{
  unsigned char raw[FENCE_DESC_LEN];
  encodeFenceDesc(d, raw);
  return CalcChecksum(raw, FENCE_DESC_LEN, FENCE_DESC_CKSUM_OFF);
}

// A descriptor: the magic and a matching checksum.  Anything else (an
// unwritten area, a cleared or a torn record) is no descriptor.
inline bool isFenceDesc(const unsigned char raw[FENCE_DESC_LEN])
{
  return getBE32(raw) == FENCE_DESC_MAGIC &&
         getBE32(raw + FENCE_DESC_CKSUM_OFF) ==
             CalcChecksum(raw, FENCE_DESC_LEN, FENCE_DESC_CKSUM_OFF);
}
