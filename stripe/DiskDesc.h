// The disk descriptor (the disk's "volume label"): a 48-byte big-endian
// record at the start of sector 1 naming the disk by its unique id and
// placing its copy of the file-system descriptor.  The class-wide buffers of
// descriptor I/O (StripeGroupDesc, stripe/StripeGroupDesc.h) are set up in
// DiskDesc.cpp too.
#pragma once

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

class Buffer;
class Disk;

constexpr uint32_t DISK_DESC_MAGIC = 0x70CF9241;
constexpr uint32_t DISK_DESC_VERSION = 1;
constexpr uint32_t DISK_DESC_LEN = 48;
constexpr int DISK_DESC_SECTOR = 1;
constexpr int DISK_DESC_CHECKSUM_OFFSET = 12;

// The record in disk byte order; the accessors convert.
struct DiskDesc {
  BigEndUInt32 magic;
  BigEndUInt32 version;
  BigEndUInt32 length;
  BigEndUInt32 checksum;
  unsigned char uidBytes[8];   // copied byte for byte from the disk's DiskUID
  BigEndUInt32 writeTime;
  BigEndUInt32 areaStart;      // signed
  BigEndUInt32 areaSectors;
  unsigned char reserved[12];

  DiskUID uid() const
  {
    DiskUID u;
    std::memcpy(&u, uidBytes, sizeof u);
    return u;
  }
  void setUid(const DiskUID& u) { std::memcpy(uidBytes, &u, sizeof uidBytes); }
  int32_t descAreaStart() const { return int32_t(areaStart.get()); }
  uint32_t descAreaSectors() const { return areaSectors.get(); }
};
static_assert(sizeof(DiskDesc) == DISK_DESC_LEN);

// Whether the sector (len bytes, the disk's sector size) holds a disk
// descriptor: magic, version and the checksum over the whole sector.
bool DiskDescValid(const unsigned char* sector, int len);

// 0 with the checked record, 126 when sector 1 holds none, 12 without a
// buffer, or the read's error.  bufP (may be null) holds at least a sector.
Errno ReadDiskDesc(Disk* disk, DiskDesc* desc, Buffer* bufP);
// Writes the record into sector 1 with a fresh time and checksum.
Errno WriteDiskDesc(Disk* disk, const DiskDesc* desc);
