// Parameter blocks of the kernel's file requests to the daemon: namespace
// changes, open and close, size, sync and data requests, attribute changes
// and byte-range tokens.  Each is the body that follows the mailbox header;
// the kernel module fills it in place and the daemon's handler reads it and
// writes the answer fields, so one declaration serves both.
#pragma once

#include <cstdint>

#include "classes/basic/GenNum.h"
#include "fs/DiskAddr.h"
#include "fs/Inode.h"
#include "fs/ZeltIattr.h"
#include "lockmgr/ByteRange.h"
#include "tasking/Mailbox.h"

class StripeGroup;
class OpenFile;
class OpenInstance;

constexpr MailboxMsgType MBOpenFile = 1;
constexpr MailboxMsgType MBCloseFile = 2;
constexpr MailboxMsgType MBCreateFile = 3;
constexpr MailboxMsgType MBFClearFile = 4;
constexpr MailboxMsgType MBFSyncFile = 5;
constexpr MailboxMsgType MBFTruncFile = 6;
constexpr MailboxMsgType MBCreateMix = 11;
constexpr MailboxMsgType MBSetBuffgFile = 13;
constexpr MailboxMsgType MBSetVRfattrFile = 17;
constexpr MailboxMsgType MBLinkFile = 29;
constexpr MailboxMsgType MBMkdir = 30;
constexpr MailboxMsgType MBRmdir = 31;
constexpr MailboxMsgType MBRename = 32;
constexpr MailboxMsgType MBRemoveFile = 33;
constexpr MailboxMsgType MBSymlink = 34;
constexpr MailboxMsgType MBTossBuffers = 36;
constexpr MailboxMsgType MBRemoteRetry = 37;
constexpr MailboxMsgType MBAcquireBRT = 38;
constexpr MailboxMsgType MBPutACL = 39;
constexpr MailboxMsgType MBDio = 40;
constexpr MailboxMsgType MBExpandLastBlock = 41;
constexpr MailboxMsgType MBFPreAlloc = 43;
constexpr MailboxMsgType MBByteRange = 44;
constexpr MailboxMsgType MBChown = 45;
constexpr MailboxMsgType MBSetXAttr = 52;
constexpr MailboxMsgType MBRelinquishBRT = 86;
constexpr MailboxMsgType MBCopyDataOnWrite = 103;
constexpr MailboxMsgType MBInodeDeleteSync = 104;
constexpr MailboxMsgType MBInodeDeleteAsync = 105;
constexpr MailboxMsgType MBRetrieveDiskAddr = 121;

// A name field holds a name of at most 255 bytes and its zero.
constexpr int MB_NAME_BYTES = 256;
constexpr int MB_MAX_NAME_LEN = MB_NAME_BYTES - 1;
// Symlink's text area: the name's zero, then the target when both fit.
constexpr int MB_SYMLINK_TEXT_BYTES = 512;
constexpr int MB_ACL_INLINE_BYTES = 216;
constexpr int MB_XATTR_MAX = 16;
constexpr int MB_XATTR_RECORD_BYTES = 16;

// Request flags of the namespace requests.
constexpr int NS_WANT_OPENFILE = 0x1;
constexpr int NS_WANT_OPENINSTANCE = 0x2;
constexpr int NS_NFS_SYNC = 0x4;
// The SMB share-reservation mode that remove and rename take for SMB callers.
constexpr int32_t SMB_REMOVE_MODE = 120;

struct MBOpenFileParms {
  StripeGroup* sgP;
  FileUID fileUID;             // in; out: the generation
  int32_t openFlags;
  MBCredArea cred;
  void* cookieP;               // the mapping path's record, or null
  int32_t openMode;            // 1 for the NFS server's opens
  int32_t result;
  OpenInstance* oiP;           // out
};

struct MBCloseFileParms {
  OpenInstance* oiP;
  int32_t flags;
  int32_t result;
};

struct MBCreateFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  int32_t requestFlags;
  int32_t createFlags;
  uint32_t mode;
  uint32_t umask;
  uint64_t rdev;
  MBCredArea cred;
  int32_t kernelTid;           // the thread the new file's lock is handed to
  int32_t result;
  FileUID fileUID;             // in and out
  OpenFile* ofP;               // out, when asked
  OpenInstance* oiP;           // out, when asked
};

struct MBCreateMixParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char* nameP;                 // null: create the inode only
  int32_t arg;
  MBCredArea cred;
  char* symlinkTargetP;
  zelt_iattr attrs;
  int32_t result;
};

struct MBLinkFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  FileUID targetUID;
  MBCredArea cred;
  int32_t requestFlags;
  int32_t kernelTid;
  int32_t result;
  OpenFile* ofP;               // out, when asked
};

struct MBMkdirParms {
  StripeGroup* sgP;
  FileUID parentUID;
  char name[MB_NAME_BYTES];
  int32_t requestFlags;
  uint32_t mode;
  uint32_t umask;
  MBCredArea cred;
  int32_t kernelTid;
  int32_t result;
  FileUID newUID;              // out
  OpenFile* ofP;               // out, when asked
};

struct MBRmdirParms {
  StripeGroup* sgP;
  FileUID parentUID;
  char name[MB_NAME_BYTES];
  FileUID victimUID;
  MBCredArea cred;
  int32_t result;
};

struct MBRenameParms {
  StripeGroup* sgP;
  FileUID srcDirUID;
  char srcName[MB_NAME_BYTES];
  FileUID srcFileUID;
  FileUID dstDirUID;
  char dstName[MB_NAME_BYTES];
  FileUID dstFileUID;          // all ones: no file has the target name
  MBCredArea cred;
  int32_t smbMode;
  int32_t result;
};

struct MBRemoveFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  FileUID fileUID;
  MBCredArea cred;
  int32_t smbMode;
  int32_t removeFlags;         // nonzero: the OS still has the file open
  int32_t result;
};

struct MBSymlinkParms {
  StripeGroup* sgP;
  FileUID dirUID;
  int32_t requestFlags;
  MBCredArea cred;
  char* targetP;               // into text, or a "kKVLSymlink target" buffer
  int32_t kernelTid;
  int32_t result;
  FileUID newUID;              // out
  OpenFile* ofP;               // out, when asked
  char text[MB_SYMLINK_TEXT_BYTES];
};

struct MBInodeDeleteParms {
  StripeGroup* sgP;
  FileUID fileUID;
  MBCredArea cred;
  int32_t result;
};

// Clear (type 4) and preallocate (type 43) share one layout.
struct MBFClearFileParms {
  OpenInstance* oiP;
  int32_t flags;
  int64_t offset;
  int64_t length;
  uint32_t quotaFlags;         // the superuser bits
  int32_t result;
};
typedef MBFClearFileParms MBFPreAllocParms;

struct MBFSyncFileParms {
  StripeGroup* sgP;
  int32_t inodeNum;
  int32_t syncFlags;
  ByteRange range;
  uint32_t quotaFlags;
  int32_t result;
};

struct MBFTruncFileParms {
  OpenInstance* oiP;
  int32_t flags;
  int64_t newSize;
  uint32_t option;
  uint32_t quotaFlags;
  int64_t offset2;
  int32_t result;
};

struct MBExpandLastBlockParms {
  OpenInstance* oiP;
  int64_t newEnd;
  uint32_t quotaFlags;
  int32_t result;
};

struct MBCopyDataOnWriteParms {
  StripeGroup* sgP;
  FileUID fileUID;
  int64_t offset;
  int64_t length;
  uint32_t quotaFlags;
  int32_t result;
};

struct MBSetBuffgFileParms {
  OpenInstance* oiP;
  int32_t value;
  int32_t result;
};

struct MBSetVRfattrFileParms {
  OpenInstance* oiP;
  int32_t words[5];
  MBCredArea cred;
  uint32_t quotaFlags;
  int32_t result;
  int32_t reason[3];           // out on failure: the 12-byte reason record
};

// Requests whose one argument is the cached file: toss buffers (36).
struct MBTossBuffersParms {
  OpenFile* ofP;
  int32_t result;
};

struct MBDioParms {
  OpenFile* ofP;
  uint32_t op;
  int64_t offset;
  uint32_t length;
  char* bufP;
  uint32_t xmemWord;           // the first 4 bytes of the caller's descriptor
  int32_t result;
  uint32_t done;               // out: bytes transferred
};

struct MBRetrieveDiskAddrParms {
  OpenFile* ofP;
  int64_t blockNum;
  int32_t noAddr;              // 1: the caller wants no address back
  int32_t result;
  alignas(fsDiskAddr) uint8_t diskAddr[sizeof(fsDiskAddr)];   // out: the block's address
};

struct MBChownParms {
  StripeGroup* sgP;
  GenNum gen;
  OpenFile* ofP;
  int32_t which;
  uint32_t uid;
  uint32_t gid;
  MBCredArea cred;
  int32_t result;
};

struct MBPutACLParms {
  StripeGroup* sgP;
  GenNum gen;
  OpenFile* ofP;
  uint32_t aclLen;
  void* aclP;                  // into acl, or a "kKVLPutACL buffer" buffer
  int32_t result;
  alignas(8) uint8_t acl[MB_ACL_INLINE_BYTES];
};

struct MBSetXAttrParms {
  StripeGroup* sgP;
  OpenFile* ofP;
  int32_t cmd;
  int16_t n;
  int16_t flags;
  uint8_t ids[MB_XATTR_MAX];
  uint8_t records[MB_XATTR_MAX * MB_XATTR_RECORD_BYTES];
  int32_t option;
  int32_t result;
};

struct MBAcquireBRTParms {
  OpenFile* ofP;
  int32_t mode;                // BRLock::BRLockMode
  ByteRange required;
  ByteRange desired;
  int32_t result;
};

struct MBRelinquishBRTParms {
  OpenFile* ofP;
  int32_t mode;
  ByteRange range;
  int32_t flags;
  int32_t result;
};

// What an fcntl range request asks of the file's fcntl range token: the
// range (both required and desired), and the 16 bytes that the token's
// acquire carries to the revoking nodes.
struct ByteRangeData {
  ByteRange range;
};
struct AcquireData {
  uint8_t bytes[16];
};

// The fcntl range token (type 44): the daemon answers in result, then
// notServed (116 when it is not ready), then the granted range and mode.
struct MBByteRangeParms {
  OpenFile* ofP;
  uint8_t mode;
  ByteRangeData wanted;
  AcquireData acquireData;
  int32_t flags;
  ByteRange granted;           // out
  int32_t result;              // out
  uint8_t grantedMode;         // out
  int32_t notServed;           // out
};

// The record-lock retry (type 37): the record's address.
struct MBRemoteRetryParms {
  void* retryP;
  int32_t result;
};
