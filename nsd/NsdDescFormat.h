// The on-disk records of a network shared disk: the 512-byte NSD descriptor
// at byte 1024 of the device, which carries the disk's 8-byte id, and the
// volume-manager marker sector at byte 3584.  Big-endian, with explicit
// encode and decode; the reader's validator lives here too.
#pragma once

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"

// The disk id: word 0 is the host id with its 16-bit halves exchanged (host
// order), word 1 a big-endian counter.  Stored and printed as its 8 bytes
// in memory order.
struct NsdId {
  uint32_t word[2];

  bool isZero() const { return word[0] == 0 && word[1] == 0; }
  bool operator==(const NsdId& o) const { return word[0] == o.word[0] && word[1] == o.word[1]; }
};
static_assert(sizeof(NsdId) == 8);

// 16 upper-case hexadecimal digits and a NUL.
constexpr int NSD_ID_TEXT_LEN = 17;
void nsdIdToText(const NsdId& id, char text[NSD_ID_TEXT_LEN]);
// Two hexadecimal words of at most 8 digits each, a blank between them
// optional, each stored big-endian; false for anything else.
bool nsdIdFromText(const char* text, NsdId* id);

constexpr long NSD_DESC_OFFSET = 1024;
constexpr int NSD_DESC_LEN = 512;
constexpr uint32_t NSD_DESC_MAGIC = 0xD2938578;
constexpr uint32_t NSD_DESC_VERSION = 1;
constexpr int NSD_DESC_CKSUM_OFF = 12;
constexpr int NSD_DESC_ID_OFF = 16;
constexpr int NSD_DESC_TEXT_OFF = 64;
constexpr int NSD_DESC_TEXT_LEN = NSD_DESC_LEN - NSD_DESC_TEXT_OFF;

// The volume-manager marker: one sector that holds the disk's id while the
// device is prepared, and zeros once it is cleared.
constexpr long NSD_VMID_OFFSET = 3584;
constexpr int NSD_VMID_LEN = 512;
// The end of the last record of a prepared device: smaller devices are
// refused for writing.
constexpr long NSD_MIN_DEVICE_BYTES = NSD_VMID_OFFSET + NSD_VMID_LEN;

struct nsd_disk_desc_t {
  uint32_t magic;                   // NSD_DESC_MAGIC, or 0 in a cleared descriptor
  uint32_t version;                 // 1
  uint32_t length;                  // 512
  uint32_t checksum;                // CalcChecksum over the 512 bytes, word at 12
  NsdId id;                         // the disk id
  uint8_t reserved[40];             // zero
  char text[NSD_DESC_TEXT_LEN];     // who wrote it and when, NUL-padded
};

inline void encodeNsdDesc(const nsd_disk_desc_t& d, unsigned char out[NSD_DESC_LEN])
{
  putBE32(out + 0, d.magic);
  putBE32(out + 4, d.version);
  putBE32(out + 8, d.length);
  putBE32(out + 12, d.checksum);
  memcpy(out + NSD_DESC_ID_OFF, &d.id, sizeof d.id);
  memcpy(out + 24, d.reserved, sizeof d.reserved);
  memcpy(out + NSD_DESC_TEXT_OFF, d.text, NSD_DESC_TEXT_LEN);
}

inline nsd_disk_desc_t decodeNsdDesc(const unsigned char in[NSD_DESC_LEN])
{
  nsd_disk_desc_t d;
  d.magic = getBE32(in + 0);
  d.version = getBE32(in + 4);
  d.length = getBE32(in + 8);
  d.checksum = getBE32(in + 12);
  memcpy(&d.id, in + NSD_DESC_ID_OFF, sizeof d.id);
  memcpy(d.reserved, in + 24, sizeof d.reserved);
  memcpy(d.text, in + NSD_DESC_TEXT_OFF, NSD_DESC_TEXT_LEN);
  d.text[NSD_DESC_TEXT_LEN - 1] = '\0';
  return d;
}

// Sets the descriptor's checksum from its other fields.
inline void sealNsdDesc(nsd_disk_desc_t* d)
{
  unsigned char raw[NSD_DESC_LEN];
  d->checksum = 0;
  encodeNsdDesc(*d, raw);
  d->checksum = CalcChecksum(raw, NSD_DESC_LEN, NSD_DESC_CKSUM_OFF);
}

// What the 512 bytes at byte 1024 hold.
enum class NsdDescState { None, Valid, Damaged };

// No magic: no descriptor (an unprepared or cleared device).  The magic
// with a checksum that does not match: a damaged one, never taken for an id.
inline NsdDescState checkNsdDesc(const unsigned char raw[NSD_DESC_LEN])
{
  if (getBE32(raw) != NSD_DESC_MAGIC)
    return NsdDescState::None;
  return ChecksumIsValid(raw, NSD_DESC_LEN, NSD_DESC_CKSUM_OFF) ? NsdDescState::Valid
                                                                : NsdDescState::Damaged;
}
