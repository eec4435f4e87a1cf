// The bulk status queries of data management as the daemon, the module and
// the client share them: the mask bits, the 128-byte status record with its
// attribute form, and the mailbox blocks of the file-system and directory
// scans.  No virtual operations: the module includes it.
#pragma once

#include <cstdint>

#include "dm/DmFormat.h"

// Mask bits of the status queries and of a file-attribute change.
constexpr uint32_t DM_AT_ATIME = 0x1, DM_AT_CFLAG = 0x2, DM_AT_CTIME = 0x4, DM_AT_DTIME = 0x8,
                   DM_AT_EMASK = 0x10, DM_AT_GID = 0x20, DM_AT_HANDLE = 0x40, DM_AT_MODE = 0x80,
                   DM_AT_MTIME = 0x100, DM_AT_PATTR = 0x200, DM_AT_PMANR = 0x400,
                   DM_AT_SIZE = 0x800, DM_AT_STAT = 0x1000, DM_AT_UID = 0x2000;

typedef char dm_attrname[8];

// The status record of one file, host byte order, offsets from its start;
// the exported handle (and in directory scans the entry's name with its
// zero byte) follows, the next record at the next multiple of 8.
namespace dmstat {
constexpr int next = 0;          // offset of the next record, 0 in the last
constexpr int handleOff = 8, handleLen = 12;
constexpr int nameOff = 16, nameLen = 20;
constexpr int emask = 24, nevents = 28;
constexpr int pattr = 32, pmanr = 36;
constexpr int dtime = 40, change = 44;
constexpr int dev = 48, ino = 56, mode = 64, nlink = 68, uid = 72, gid = 76;
constexpr int rdev = 80, size = 88, atime = 96, mtime = 100, ctime = 104;
constexpr int blksize = 108, blocks = 112, opaque1 = 120, opaque2 = 124;
constexpr int SIZE = 128;
// The attribute form: {next, 0}, the record, {value offset, value length}.
constexpr int ATTR_FORM = 8 + SIZE + 8;
}  // namespace dmstat

// The location cookie: all ones starts a file-system scan; an inode number
// to go on from lies below this bound; 0 after the last file.
constexpr int64_t DM_BULK_START = -1;
constexpr int64_t DM_BULK_MAX_INODE = int64_t(1) << 28;
// A directory scan's cookie after the last entry.
constexpr int64_t DM_DIR_END = 0x7FFFFFFF;
// The attribute value the file-system scan reads for the attribute form.
constexpr uint32_t DM_BULK_ATTR_BUF = 1023;
// The largest reply buffer of a query the module passes on.
constexpr uint32_t DM_MAX_QUERY_BUF = 1 << 20;

// One range of a file's allocation: type 1 resident (the range has disk
// blocks), 2 a hole.
struct dm_extent {
  uint32_t type;
  uint32_t unused;
  int64_t offset;
  uint64_t length;
};
static_assert(sizeof(dm_extent) == 24);
constexpr uint32_t DM_MAX_EXTENTS = 4096;   // the most one call returns

// Mailbox types of the queries, and their blocks.
constexpr MailboxMsgType MBdmSetEventlist = 51, MBdmGetEventlist = 53;
struct MBdmSetEventlistParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dmEventList events;
  dm_scalar128 token;
  Errno result;
};
struct MBdmGetEventlistParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dmEventList events;     // out
  dm_scalar128 token;
  uint32_t nelem;         // out
  Errno result;
};
constexpr MailboxMsgType MBdmGetBulkattr = 87, MBdmGetBulkall = 88, MBdmGetDirAttrs = 90,
                         MBdmGetAllocinfo = 94;
// The mount record: mode, then five {offset, length} pairs (the file
// system's handle, a second handle, the mount point, "/dev/" and the
// name, a root handle), then the handle's bytes and the two names.
constexpr uint32_t DM_MOUNT_RECORD = 44;
constexpr uint64_t DM_MAX_MOUNTINFO = 4096;   // the largest record passed on
constexpr MailboxMsgType MBdmGetMountinfo = 95;
struct MBdmGetMountinfoParm {
  dmFileHandle handle;
  uint64_t buflen;
  uint64_t rlen;          // out
  int32_t nodes;          // out
  char* bufP;
  Errno result;
};
constexpr MailboxMsgType MBdmSyncByHandle = 89;
struct MBdmSyncByHandleParm {
  dmFileHandle handle;
  dm_sessid_t sid;
  dm_scalar128 token;
  Errno result;
};
struct MBdmGetAllocinfoParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dm_scalar128 token;
  int64_t offset;         // in and out
  dm_extent* extentsP;
  uint32_t nelem;
  uint32_t nelemRet;      // out
  Errno result;
};
struct MBdmGetBulkattrParm {
  dmFileHandle handle;
  uint32_t mask;
  int64_t loc;            // in and out
  char* bufP;
  uint32_t buflen;
  uint32_t rlen;          // out
  Errno result;
};
struct MBdmGetBulkallParm {
  dmFileHandle handle;
  uint32_t mask;
  dm_attrname attrname;
  int64_t loc;            // in and out
  char* bufP;
  uint32_t buflen;
  uint32_t rlen;          // out
  Errno result;
};
// The directory's entries as the module read them: inode number u32 at 0,
// offset of the next entry (the cookie after it) u32 at 4, record length
// u16 at 8, type byte at 10, the name and a zero byte from 11.
struct MBdmGetDirAttrsParm {
  uint32_t mask;
  int64_t loc;            // in and out
  char* entriesP;
  uint32_t buflen;
  int32_t entriesLen;
  DiskUID fsid;
  uint32_t dirInode;      // passed on, not used
  uint32_t rlen;          // out
  char* bufP;
  Errno result;
};
constexpr int DM_DIRENT_NAME = 11;

// What the inode's summary byte (byte 34) says for data management: the
// event-list state in bits 7-6 (0 never set, 1 kept in the attribute
// "eventlist", 2 empty, 3 every event), the region kinds and whether the
// file has data-management and extended attributes.
constexpr uint8_t DM_SUM_READ = 0x20, DM_SUM_WRITE = 0x10, DM_SUM_TRUNCATE = 0x08,
                  DM_SUM_DMATTRS = 0x04, DM_SUM_XATTRS = 0x02;
constexpr uint8_t DM_SUM_REGIONS = DM_SUM_READ | DM_SUM_WRITE | DM_SUM_TRUNCATE;
constexpr dmEventList DM_ALL_EVENTS = 0x7FFFFF;
// Application ids of the attribute layer: the applications' attributes, and
// the event list and regions.
constexpr int DM_APPID_ATTRS = 1, DM_APPID_RESERVED = 2;

// A file's event list with its data events (READ, WRITE, TRUNCATE) as its
// regions say.
inline dmEventList dmRegionEventBits(dmEventList list, uint8_t summary)
{
  const dmEventList data = 1u << (DM_EVENT_READ - 1) | 1u << (DM_EVENT_WRITE - 1) |
                           1u << (DM_EVENT_TRUNCATE - 1);
  list &= ~data;
  if (summary & DM_SUM_READ)
    list |= 1u << (DM_EVENT_READ - 1);
  if (summary & DM_SUM_WRITE)
    list |= 1u << (DM_EVENT_WRITE - 1);
  if (summary & DM_SUM_TRUNCATE)
    list |= 1u << (DM_EVENT_TRUNCATE - 1);
  return list;
}

// Data-management attributes and managed regions.  An attribute's value
// holds at most 1022 bytes; a file at most 32 regions of 24 bytes each,
// whose size 0 reaches to the end of any file.
constexpr uint32_t DM_MAX_ATTR_VALUE = 1022;
constexpr uint32_t DM_MAX_REGIONS = 32;
constexpr uint32_t DM_REGION_NOEVENT = 0, DM_REGION_READ = 1, DM_REGION_WRITE = 2,
                   DM_REGION_TRUNCATE = 4;
struct dm_region {
  int64_t rg_offset;
  uint64_t rg_size;
  uint32_t rg_flags;
  uint32_t rg_pad;
};
static_assert(sizeof(dm_region) == 24);
// Whether region r covers any of [off, off + len) (len 0: from off to
// the end, what a truncation to off changes).
inline bool dmRegionOverlaps(const dm_region& r, int64_t off, int64_t len)
{
  const int64_t end = r.rg_size == 0 || r.rg_size > (uint64_t)INT64_MAX - (uint64_t)r.rg_offset
                          ? INT64_MAX
                          : r.rg_offset + (int64_t)r.rg_size;
  return off < end && (len <= 0 || len > INT64_MAX - off ? INT64_MAX : off + len) > r.rg_offset;
}
// A get-all record: next-record offset, 0, the 8-byte name, value offset
// (24) and length, then the value; records begin at multiples of 8.
constexpr uint32_t DM_ATTRLIST_HDR = 24;

constexpr MailboxMsgType MBdmCheckAccessRight = 57, MBdmSetDmattr = 65, MBdmGetDmattr = 66,
                         MBdmRemoveDmattr = 80, MBdmSetRegion = 81, MBdmGetRegion = 82,
                         MBdmSetReturnOnDestroy = 84, MBdmGetAllDmattr = 85,
                         MBdmSetFileattr = 101, MBdmRequestRight = 75, MBdmReleaseRight = 76,
                         MBdmUpgradeRight = 77, MBdmDowngradeRight = 78, MBdmQueryRight = 79,
                         MBdmCloseEvent = 56;
// The last close of a file on this node (the file's cached object).
class OpenFile;
struct MBdmCloseEventParm {
  OpenFile* ofP;
  Errno result;
};
struct MBdmCheckAccessRightParm {
  dm_sessid_t sid;
  dm_scalar128 token;
  dmFileHandle handle;
  dm_right_t right;
  Errno result;
};
// The right calls: a request, and release, upgrade, downgrade and query
// (the right out).
struct MBdmRequestRightParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dm_scalar128 token;
  dm_right_t right;
  uint32_t flags;          // bit 0: wait for the file's lock
  Errno result;
};
struct MBdmRightParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dm_scalar128 token;
  Errno result;
  dm_right_t right;        // query: out
};
struct MBdmSetDmattrParm {   // also the removal, with no value
  dm_sessid_t sid;
  dm_scalar128 token;
  dmFileHandle handle;
  dm_attrname name;
  char* valueP;
  uint32_t valueLen;
  int32_t setdtime;
  Errno result;
};
struct MBdmGetDmattrParm {
  dm_sessid_t sid;
  dm_scalar128 token;
  dmFileHandle handle;
  dm_attrname name;
  uint32_t buflen;
  char* bufP;
  uint32_t rlen;          // out
  Errno result;
};
struct MBdmGetAllDmattrParm {
  dm_sessid_t sid;
  dm_scalar128 token;
  dmFileHandle handle;
  uint32_t buflen;
  char* bufP;
  uint32_t rlen;          // out
  Errno result;
};
struct MBdmRegionParm {      // set and get
  dm_sessid_t sid;
  dmFileHandle handle;
  dm_scalar128 token;
  uint32_t nelem;
  dm_region* regionsP;
  Errno result;
  uint32_t out;           // the exact flag (set), the number of regions (get)
};

// A file's owner, mode and times as dm_set_fileattr takes them (only the
// seconds of the times are used).
struct dm_fileattr64 {
  uint32_t fa_mode;
  uint32_t fa_uid;
  uint32_t fa_gid;
  uint32_t fa_pad;
  int64_t fa_atime, fa_mtime, fa_ctime, fa_dtime;
  int64_t fa_size;
};
static_assert(sizeof(dm_fileattr64) == 56);
struct MBdmSetReturnOnDestroyParm {
  dm_sessid_t sid;
  dmFileHandle handle;   // the file system's
  dm_attrname name;
  uint32_t enable;
  Errno result;
};
struct MBdmSetFileattrParm {
  dm_sessid_t sid;
  dmFileHandle handle;
  dm_scalar128 token;
  dm_fileattr64 attr;
  uint32_t mask;
  Errno result;
};
