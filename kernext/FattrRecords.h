// The records of the user library's per-file and per-file-system calls
// (vrfattr, vrfsattr) and of the hint requests, as programs lay them out.
// Records without addresses keep their specified bytes and are decoded
// here at their offsets; records that carry user addresses keep their
// field order with 64-bit address fields (natural alignment).  The hint
// records are little-endian and follow each other without gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "classes/basic/ByteOrder.h"

// ---- per-file command codes (zeltFattr, slot 24) ----
enum FattrCode : int {
  SET_BUFFERING = 10, GET_BUFFERING = 11, ZELT_CR_SNAPDIR = 12, ZELT_DEL_SNAPDIR = 13,
  FA_GET_REPL_FACTORS = 20, FA_SET_REPL_FACTORS = 21, IO_HINTS = 24, PREALLOCATE_FILE = 25,
  GET_ALL_ATTRS = 27, PUT_ALL_ATTRS = 28, GET_XATTR = 30, SET_XATTR = 31, GET_INODE_BLOCK = 32,
  GET_DIR_BLOCK = 33, SET_DIR_ENTRY = 34, ZELT_IOPEN = 35, ZELT_ICLOSE = 36, ZELT_IREAD = 37,
  ZELT_IWRITE = 38, ZELT_IREAD_SYMLINK = 39, ZELT_IGET_ATTRS = 40, ZELT_IPUT_ATTRS = 41,
  OPEN_INODE_SCAN = 42, ZELT_SYNC_FS = 43, ZELT_START_RESTORE = 44, ZELT_END_RESTORE = 45,
  ZELT_FS_RESTORABLE = 46, ZELT_IREADX = 49, ZELT_IWRITEX = 50, ZELT_OPEN_FSSNAPHANDLE = 51,
  KERNEL_LOGGENERIC = 97, KERNEL_LOGSPECIFIC = 98, TEST_LOCK_PERF = 99
};
// Codes allowed on a node that is not a regular file.
inline bool fattrAnyType(int c)
{
  return c == 20 || c == 21 || c == 27 || c == 28 || (c >= 30 && c <= 41) ||
         (c >= 43 && c <= 46) || c == 49 || c == 50 || c == 51;
}

// ---- records without addresses, at their specified offsets ----
constexpr size_t REPL_FACTORS_BYTES = 20;   // five 32-bit words
constexpr size_t PREALLOC_RANGE_BYTES = 20;
constexpr size_t LOCK_PERF_BYTES = 24;
constexpr size_t SNAP_IDENT_BYTES = 48;
constexpr size_t RESTORE_REQ_BYTES = 104;
constexpr size_t IATTR_BYTES = 104;

struct zelt_prealloc_range {
  int64_t start, length;   // the word after them is not examined
  static zelt_prealloc_range decode(const unsigned char* p)
  {
    return {(int64_t)getHost64(p), (int64_t)getHost64(p + 8)};
  }
};

// The lock performance test's record: in test and iterations; out the
// elapsed time, the result and the operations per iteration.
struct vrLockPerf {
  int32_t test, iterations, seconds, nanoseconds, result, opsPerIteration;
};
static_assert(sizeof(vrLockPerf) == LOCK_PERF_BYTES, "24 bytes, no padding");
static_assert(offsetof(vrLockPerf, result) == 16, "layout");

// A snapshot's identity as a restore sees it: every field big-endian.
constexpr uint32_t SNAP_IDENT_MAGIC = 0xD00FF009;
struct zelt_snap_ident {
  uint32_t magic, version;
  uint64_t snapId, resIdSnapId;
  unsigned char fsId[8];           // as stored
  unsigned char resIdStripeId[8];  // as stored
  uint64_t snapTime;

  static zelt_snap_ident decode(const unsigned char* p)
  {
    zelt_snap_ident s;
    s.magic = getBE32(p);
    s.version = getBE32(p + 4);
    s.snapId = getBE64(p + 8);
    s.resIdSnapId = getBE64(p + 16);
    std::memcpy(s.fsId, p + 24, 8);
    std::memcpy(s.resIdStripeId, p + 32, 8);
    s.snapTime = getBE64(p + 40);
    return s;
  }
  void encode(unsigned char* p) const
  {
    putBE32(p, magic);
    putBE32(p + 4, version);
    putBE64(p + 8, snapId);
    putBE64(p + 16, resIdSnapId);
    std::memcpy(p + 24, fsId, 8);
    std::memcpy(p + 32, resIdStripeId, 8);
    putBE64(p + 40, snapTime);
  }
};

// ZELT_START_RESTORE and ZELT_END_RESTORE: reserved 8, the base identity
// (magic 0: none) and the image's identity.
struct zelt_restore_req {
  zelt_snap_ident base, image;
  static zelt_restore_req decode(const unsigned char* p)
  {
    return {zelt_snap_ident::decode(p + 8), zelt_snap_ident::decode(p + 56)};
  }
};

// All attributes of one inode (host order), as the inode scan returns them.
namespace iattr_off {
constexpr int version = 0, recLen = 4, checksum = 8, mode = 12, owner = 16, group = 20,
              inodeNum = 24, generation = 28, nlink = 32, flags = 34, blockSize = 36, size = 44,
              blocks = 52, atime = 60, mtime = 68, ctime = 76, device = 84, aclFlag = 88,
              modSnapId = 92;
}
constexpr uint16_t IATTR_USER_QUOTA = 0x2, IATTR_GROUP_QUOTA = 0x4, IATTR_DAMAGED = 0x8,
                   IATTR_META_REPLICATED = 0x200, IATTR_DATA_REPLICATED = 0x400;

// ---- records that carry user addresses ----
// The inode scan's state (GET_INODE_BLOCK).
struct zelt_iscan {
  uint64_t reserved0;
  int64_t scanId;
  uint32_t nextIno, termIno;
  int32_t bufLen;
  uint32_t pad0;
  uint64_t bufP;                  // user address of the zelt_iattr records
  uint32_t bufUsed, reserved1;
  unsigned char prevId[SNAP_IDENT_BYTES];
  unsigned char scanSnapId[SNAP_IDENT_BYTES];
};
static_assert(sizeof(zelt_iscan) == 144 && offsetof(zelt_iscan, prevId) == 48, "layout");

// A file named by inode number (the by-inode commands).
constexpr uint32_t IFILE_MAGIC = 0xD00FF011;
struct zelt_ifile {
  uint32_t magic, reserved0;
  uint32_t inodeNum, gen;
  int64_t snapId;
  uint32_t flags, mode;
  uint64_t linkP, bufP;
  int32_t bufLen, pad0;
  int64_t offset, length;
  int32_t nDeltas, pad1;
  uint64_t deltaP;
  int32_t deltaBufLen, pad2;
  uint64_t reserved1;
  int64_t dirOffset;
  uint64_t iattrP, vP, sizeP;
  int64_t prevSnapId;
  unsigned char fsId[8];
  int32_t hole, blockMark;
  int64_t fileSize;
  uint64_t reserved2;
  int64_t deltaPos;
};
static_assert(sizeof(zelt_ifile) == 184 && offsetof(zelt_ifile, hole) == 152, "layout");

// ZELT_IREADX's change records (zelt_delta_rec): hole (32 bits, nonzero a
// hole), start and length or end (64 bits each), packed; a call's buffer
// holds at most 128.
constexpr int DELTA_REC_BYTES = 20, IREADX_MAX_BUFFER = 2560;

// The handle of a file system and one of its snapshots (vrfsattr).
constexpr uint32_t FSSNAP_HANDLE_MAGIC = 0xD00FF013;
struct zelt_fssnap_handle {
  uint32_t magic, reserved0;
  unsigned char ident[SNAP_IDENT_BYTES];
  uint32_t inodeLimit, blockSize;
  int32_t pathLen, pad0;
  uint64_t pathP;
  int32_t fsNameLen, pad1;
  uint64_t fsNameP;
  int32_t snapNameLen, pad2;
  uint64_t snapNameP;
};
static_assert(sizeof(zelt_fssnap_handle) == 112 && offsetof(zelt_fssnap_handle, inodeLimit) == 56,
              "layout");

// ---- hint and directive requests (IO_HINTS) ----
constexpr int HINT_HEADER_BYTES = 16;
enum HintType : int {
  HINT_ACCESS_RANGE = 1001, HINT_FREE_RANGE = 1002, HINT_MULT_ACCESS_RANGE = 1003,
  HINT_CLEAR_FILE_CACHE = 1004, DIRECTIVE_CANCEL_HINTS = 2001, DIRECTIVE_DS_START = 2002,
  DIRECTIVE_DS_MAP = 2003, DIRECTIVE_DS_STOP = 2004
};
// The exact length of a record of the type, 0 for the variable map, -1 for
// a type that is not known.
inline int hintRecordLength(int type)
{
  switch (type) {
    case HINT_ACCESS_RANGE: return 32;
    case HINT_FREE_RANGE: return 24;
    case HINT_MULT_ACCESS_RANGE: return 400;
    case HINT_CLEAR_FILE_CACHE:
    case DIRECTIVE_CANCEL_HINTS:
    case DIRECTIVE_DS_STOP: return 8;
    case DIRECTIVE_DS_START: return 16;
    case DIRECTIVE_DS_MAP: return 0;
    default: return -1;
  }
}
constexpr int MULT_RANGES = 8, MULT_RANGE_BYTES = 24;
constexpr int MULT_ACCESS_OFF = 16, MULT_RELEASE_OFF = 208;

// One range of a multiple access range hint.
struct HintRange {
  int64_t block;
  int32_t start, length, isWrite;
  static HintRange decode(const unsigned char* p)
  {
    return {(int64_t)getLE64(p), (int32_t)getLE32(p + 8), (int32_t)getLE32(p + 12),
            (int32_t)(getLE32(p + 16) & 1)};
  }
};
