// The inode record on disk: its byte layout, checksum and canonical forms,
// the block-size code, the generation number GenNum and the file identity
// FileUID.  The record is kept in disk form (big-endian) and read through
// the accessors of Inode; InodeHeader is its 104-byte header in host form,
// the part that the cached file keeps between uses.
#pragma once

#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "classes/basic/GenNum.h"
#include "diskaddr/DiskAddr.h"

// Byte offsets of the inode record's fields.
namespace inode_off {
constexpr int objectVersion = 0;
constexpr int statusLevel = 8;       // bits 0-2 status, 3-7 indirection level
constexpr int dirHashLevel = 9;      // bits 0-4; bits 5-7 carried
constexpr int flagsBlockSize = 10;   // bits 0-4 flags, 5-7 block-size code
constexpr int lastBlockSubblocks = 11;
constexpr int checksum = 12;
constexpr int fileSize = 16;
constexpr int nFullBlocks = 24;
constexpr int dmOpaque = 32;
constexpr int currentMetadataReplicas = 33;
constexpr int summaries = 34;
constexpr int maxMetadataReplicas = 35;
constexpr int currentDataReplicas = 37;
constexpr int maxDataReplicas = 39;
constexpr int atime = 40;
constexpr int mtime = 48;
constexpr int ctime = 56;
constexpr int generation = 64;
constexpr int mode = 68;
constexpr int uid = 72;
constexpr int gid = 76;
constexpr int dataRate = 80;
constexpr int nlink = 84;
constexpr int carried86 = 86;
constexpr int fileModifiedSnapId = 88;
constexpr int dataCopiedSnapId = 92;
constexpr int extendedAcl = 96;
constexpr int defaultAcl = 100;
constexpr int diskAddrs = 104;       // address array, or the device number
}  // namespace inode_off

constexpr int INODE_HEADER_SIZE = inode_off::diskAddrs;

enum InodeStatus : uint8_t {
  INODE_DELETED = 0, USERFILE = 1, RESERVED = 3, LOGFILE = 5, SNAPLINK = 7
};
constexpr int INDIRECTION_INODE = 0;
constexpr int INDIRECTION_DIRECT = 1;
constexpr int INDIRECTION_INDIRECT_MAX = 31;

// Inode flags as stored (bits 0-4 of byte 10).
constexpr uint8_t IF_METAUPDATEMISS = 1, IF_DATAUPDATEMISS = 2, IF_UNBALANCED = 4,
                  IF_ILLREPLICATED = 8, IF_EXPOSED = 16;

// Block-size codes: code k means FileBlockSizes[k] = 2^k subblocks a block.
constexpr int MAX_FILE_BLOCK_SIZES = 8;
extern const int FileBlockSizes[MAX_FILE_BLOCK_SIZES];
// The code of a block of that many subblocks; 22 for a count that has none.
Errno GetFblockSize(int subblocks, int* code);

// File type bits of the mode.
constexpr uint32_t S_TYPEMASK = 0xF000, S_TYPEDIR = 0x4000, S_TYPELNK = 0xA000,
                   S_TYPEBLK = 0x6000, S_TYPECHR = 0x2000, S_TYPEREG = 0x8000;
inline bool isDeviceMode(uint32_t mode)
{
  return (mode & S_TYPEMASK) == S_TYPEBLK || (mode & S_TYPEMASK) == S_TYPECHR;
}

// Generations below 65536 are the 16-bit values of older inodes: the whole
// value is compared only when both have a high half.
inline bool sameGeneration(uint32_t a, uint32_t b)
{
  if ((a >> 16) != 0 && (b >> 16) != 0)
    return a == b;
  return (a & 0xFFFF) == (b & 0xFFFF);
}
// Whether a requested generation names the stored one (all ones: any).
inline bool genMatches(uint32_t requested, uint32_t stored)
{
  return requested == GenNum::any || sameGeneration(requested, stored);
}

// A file's identity within a file system.
struct FileUID {
  int32_t inodeNum;
  GenNum gen;
  int32_t snapId;   // 0 the active file system, -2 the snapshot link directory
};

struct InodeTime {
  uint32_t sec;
  uint32_t nsec;
};

// The 104-byte header in host byte order.  The bytes that pack bit fields
// (8-10, 32, 34) keep their packing, and the generation its disk order.
struct InodeHeader {
  int64_t objectVersion;
  uint8_t statusLevel;
  uint8_t dirHashLevel;
  uint8_t flagsBlockSize;
  uint8_t lastBlockSubblocks;
  uint32_t checksum;
  int64_t fileSize;
  int64_t nFullBlocks;
  uint8_t bytes32to39[8];   // dm counters, replicas, summaries and carried bytes
  InodeTime atime, mtime, ctime;
  GenNum generation;
  uint32_t mode, uid, gid, dataRate;
  uint16_t nlink, carried86;
  uint32_t fileModifiedSnapId, dataCopiedSnapId, extendedAcl, defaultAcl;

  int status() const { return statusLevel & 7; }
  int indirectionLevel() const { return statusLevel >> 3; }
  void setStatus(int s) { statusLevel = (uint8_t)((statusLevel & ~7) | (s & 7)); }
  void setIndirectionLevel(int l) { statusLevel = (uint8_t)((statusLevel & 7) | (l << 3)); }
  int inodeFlags() const { return flagsBlockSize & 0x1F; }
  int fblockSize() const { return flagsBlockSize >> 5; }
  int dirMaxHashLevel() const { return dirHashLevel & 0x1F; }
  int maxDataReplicas() const { return bytes32to39[7]; }
  int maxMetadataReplicas() const { return bytes32to39[3]; }
};

// A view of an inode record in disk form.
class Inode {
 public:
  explicit Inode(void* rec) : p((uint8_t*)rec) {}

  // The read check: 0 when the checksum word is 66 or matches, else 214.
  static Errno validateInode(const char* record, void* inodeSize);

  uint8_t* bytes() const { return p; }
  int64_t objectVersion() const { return (int64_t)getBE64(p + inode_off::objectVersion); }
  int status() const { return p[inode_off::statusLevel] & 7; }
  int indirectionLevel() const { return p[inode_off::statusLevel] >> 3; }
  void setStatus(int s) { p[inode_off::statusLevel] = (uint8_t)((p[inode_off::statusLevel] & ~7) | s); }
  void setIndirectionLevel(int l)
  {
    p[inode_off::statusLevel] = (uint8_t)((p[inode_off::statusLevel] & 7) | (l << 3));
  }
  int inodeFlags() const { return p[inode_off::flagsBlockSize] & 0x1F; }
  void setInodeFlags(int f)
  {
    p[inode_off::flagsBlockSize] = (uint8_t)((p[inode_off::flagsBlockSize] & 0xE0) | (f & 0x1F));
  }
  int fblockSize() const { return p[inode_off::flagsBlockSize] >> 5; }
  void setFblockSize(int k)
  {
    p[inode_off::flagsBlockSize] = (uint8_t)((p[inode_off::flagsBlockSize] & 0x1F) | (k << 5));
  }
  int dirMaxHashLevel() const { return p[inode_off::dirHashLevel] & 0x1F; }
  void setDirMaxHashLevel(int l)
  {
    p[inode_off::dirHashLevel] = (uint8_t)((p[inode_off::dirHashLevel] & 0xE0) | (l & 0x1F));
  }
  int lastBlockSubblocks() const { return p[inode_off::lastBlockSubblocks]; }
  void setLastBlockSubblocks(int n) { p[inode_off::lastBlockSubblocks] = (uint8_t)n; }
  uint32_t checksum() const { return getBE32(p + inode_off::checksum); }
  void setChecksum(uint32_t c) { putBE32(p + inode_off::checksum, c); }
  int64_t fileSize() const { return (int64_t)getBE64(p + inode_off::fileSize); }
  void setFileSize(int64_t s) { putBE64(p + inode_off::fileSize, (uint64_t)s); }
  int64_t nFullBlocks() const { return (int64_t)getBE64(p + inode_off::nFullBlocks); }
  void setNFullBlocks(int64_t n) { putBE64(p + inode_off::nFullBlocks, (uint64_t)n); }
  int currentMetadataReplicas() const { return p[inode_off::currentMetadataReplicas]; }
  int maxMetadataReplicas() const { return p[inode_off::maxMetadataReplicas]; }
  int currentDataReplicas() const { return p[inode_off::currentDataReplicas]; }
  int maxDataReplicas() const { return p[inode_off::maxDataReplicas]; }
  void setReplicas(int current, int max)
  {
    p[inode_off::currentMetadataReplicas] = p[inode_off::currentDataReplicas] = (uint8_t)current;
    p[inode_off::maxMetadataReplicas] = p[inode_off::maxDataReplicas] = (uint8_t)max;
  }
  void setTime(int off, InodeTime t)
  {
    putBE32(p + off, t.sec);
    putBE32(p + off + 4, t.nsec);
  }
  InodeTime time(int off) const { return {getBE32(p + off), getBE32(p + off + 4)}; }
  GenNum generation() const
  {
    GenNum g;
    std::memcpy(&g.raw, p + inode_off::generation, 4);
    return g;
  }
  void setGeneration(GenNum g)
  {
    std::memcpy(p + inode_off::generation, &g.raw, 4);
  }
  uint32_t mode() const { return getBE32(p + inode_off::mode); }
  uint32_t uid() const { return getBE32(p + inode_off::uid); }
  uint32_t gid() const { return getBE32(p + inode_off::gid); }
  void setMode(uint32_t m) { putBE32(p + inode_off::mode, m); }
  int nlink() const { return getBE16(p + inode_off::nlink); }
  void setNlink(int n) { putBE16(p + inode_off::nlink, (uint16_t)n); }
  uint32_t fileModifiedSnapId() const { return getBE32(p + inode_off::fileModifiedSnapId); }
  void setFileModifiedSnapId(uint32_t id) { putBE32(p + inode_off::fileModifiedSnapId, id); }
  uint8_t* diskAddrs() const { return p + inode_off::diskAddrs; }

  // The checksum word of a record of inodeSize bytes, computed and stored.
  void seal(int inodeSize);

 private:
  uint8_t* p;
};

// Conversions between the record and the host-form header.
void importInodeHeader(const uint8_t* rec, InodeHeader* h);
void exportInodeHeader(const InodeHeader& h, uint8_t* rec);

// Addresses of an inode's array: (inodeSize - 104) / diskAddrSize.
inline int nInodeDAs(int inodeSize, int diskAddrSize)
{
  return (inodeSize - INODE_HEADER_SIZE) / diskAddrSize;
}

// The contents past the header of a record to be written.
struct InodeBody {
  const DiskAddr48* addrs;   // live file at level 1 or more: nInodeDAs addresses
  uint32_t devNum;           // device (level 0): major << 16 | minor
  uint32_t devCarried[2];
};

// Produces the record for a write from the header and its body: 12 when the
// output is shorter than inodeSize.  A deleted inode is written in its
// canonical form whatever the body holds; the checksum comes last.
Errno produceInodeRecord(const InodeHeader& h, const InodeBody& body, uint8_t* out, int outLen,
                         int inodeSize, int diskAddrSize);
