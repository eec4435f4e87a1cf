// The parameter blocks of the file layer's kernel requests: what the kernel
// module writes after the mailbox header and the daemon's handler answers
// in place (fs/cache/KernelRequests.cpp).  Compiled into the daemon and into the
// module; only our programs read them, so the fields keep their order with
// pointer-sized addresses.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"
#include "fs/meta/Inode.h"
#include "fs/meta/ZeltIattr.h"
#include "lockmgr/ByteRange.h"
#include "tasking/FsMailbox.h"
#include "tasking/Mailbox.h"

// Lays out the memory through which the kernel module and the daemon exchange a request. The
// sender fills in the inputs, the mailbox type selects the handler, and the handler writes the
// result and any other outputs into the same block. Neither side converts or checks the layout, so
// adding, moving or resizing a field means rebuilding both together. The handlers use the pointers
// as they stand, so these must hold addresses that are valid in the daemon.
class StripeGroup;
class OpenFile;
class OpenInstance;
class Buffer;
struct cxiXmem_t;

// Message types of the file layer (the whole-file-system ones are in
// tasking/FsMailbox.h).
constexpr MailboxMsgType MBOpenFile = 1, MBCloseFile = 2, MBCreateFile = 3, MBFClearFile = 4,
                         MBFSyncFile = 5, MBFTruncFile = 6, MBCreateMix = 11,
                         MBSetBuffgFile = 13, MBSetVRfattrFile = 17, MBLinkFile = 29,
                         MBMkdir = 30, MBRmdir = 31, MBRename = 32, MBRemoveFile = 33,
                         MBSymlink = 34, MBTossBuffers = 36, MBRemoteRetry = 37,
                         MBAcquireBRT = 38, MBPutACL = 39, MBDio = 40, MBExpandLastBlock = 41,
                         MBUpdateMtime = 42, MBFPreAlloc = 43, MBByteRange = 44, MBChown = 45,
                         MBSetXAttr = 52, MBRelinquishBRT = 86, MBIsFileMapped = 96,
                         MBCopyDataOnWrite = 103, MBInodeDelete = 104, MBInodeDeleteAsync = 105,
                         MBMalloc = 108, MBRetrieveDiskAddr = 121;

// A name may have at most 255 characters: checkBlockName looks for the terminator within these 256
// bytes and refuses a name without one, as well as an empty one.
constexpr int MB_NAME_BYTES = 256;        // an inline name with its terminator
constexpr int MB_SYMLINK_BYTES = 512;     // name and link text of a symlink request
constexpr int MB_XATTR_MAX = 16;          // attributes of one set-attributes request
// The list takes 512 bytes; its first factor must stay equal to MB_XATTR_MAX, or the records and
// the application IDs would cover different counts.
constexpr int MB_XATTR_LIST_BYTES = 16 * 32;   // 16 vrxattr records (fs/names/XAttrFormat.h)
// A mount whose options have no terminator within this many bytes is refused, so the longest text
// has 4095 characters.
constexpr int MB_MOUNT_OPTIONS_BYTES = 4096;  // a mount's options text, terminator included

struct MBOpenFileParms {
  StripeGroup* sgP;
  FileUID fileUID;
  int32_t openFlags;
  // The credentials may lie inside this area or elsewhere, with credP pointing to them in both
  // cases. checkBlockCred refuses a null pointer and an inline set with more groups than the area
  // can hold.
  MBCredArea cred;
  void* kernelP;
  int32_t openKind;
  Errno result;
  OpenInstance* oiP;
};

// Serves both the waiting and the one-way delete. The mailbox of the one-way form goes back to the
// free list without a reply, so no sender sees its result.
struct MBInodeDeleteParms {
  StripeGroup* sgP;
  FileUID fileUID;
  MBCredArea cred;
  Errno result;
};

struct MBCloseFileParms {
  OpenInstance* oiP;
  int32_t closeFlags;
  Errno result;
};

// Request flags of create, link, mkdir and symlink.
constexpr int CR_RETURN_FILE = 0x1, CR_RETURN_INSTANCE = 0x2, CR_NFS_CALLER = 0x4;

struct MBCreateFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  int32_t requestFlags;
  int32_t openFlags;
  uint32_t mode;
  uint32_t umask;
  uint64_t rdev;
  MBCredArea cred;
  int32_t kernelTid;
  Errno result;
  FileUID newUID;
  OpenFile* ofP;
  OpenInstance* oiP;
};

struct MBCreateMixParms {
  StripeGroup* sgP;
  FileUID dirUID;
  // This is an address and not inline text as in MBCreateFileParms, so the block itself puts no
  // bound on the name's length.
  char* nameP;               // null: create the inode only
  int32_t createFlags;
  MBCredArea cred;
  char* linkTextP;
  zelt_iattr attr;
  Errno result;
};

struct MBLinkFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  FileUID fileUID;
  MBCredArea cred;
  int32_t requestFlags;
  int32_t kernelTid;
  Errno result;
  OpenFile* ofP;
};

struct MBMkdirParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  int32_t requestFlags;
  uint32_t mode;
  uint32_t umask;
  MBCredArea cred;
  int32_t kernelTid;
  Errno result;
  FileUID newUID;
  OpenFile* ofP;
};

struct MBRmdirParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  FileUID victimUID;
  MBCredArea cred;
  Errno result;
};

// Carries two full inline names, 512 bytes for these alone, and so has to keep the source and
// target fields apart.
struct MBRenameParms {
  StripeGroup* sgP;
  FileUID srcDirUID;
  char srcName[MB_NAME_BYTES];
  FileUID srcUID;
  FileUID dstDirUID;
  char dstName[MB_NAME_BYTES];
  FileUID dstUID;
  MBCredArea cred;
  int32_t smbMode;
  Errno result;
};

struct MBRemoveFileParms {
  StripeGroup* sgP;
  FileUID dirUID;
  char name[MB_NAME_BYTES];
  // The remove takes the inode number and snapshot from here but lets its own lookup find the
  // generation.
  FileUID victimUID;
  MBCredArea cred;
  // Converted directly to a lock mode by the handler, so its values must be those of
  // LkObj::LockModeEnum.
  int32_t smbMode;
  uint32_t noOplockCheck;
  Errno result;
};

struct MBFClearFileParms {
  OpenInstance* oiP;
  int32_t flags;
  int64_t start;
  int64_t length;
  uint32_t quotaFlags;
  Errno result;
};
// Preallocation shares the clear's block, so a field changed for one request changes the other as
// well.
typedef MBFClearFileParms MBFPreAllocParms;

struct MBFSyncFileParms {
  StripeGroup* sgP;
  int32_t inodeNum;
  int32_t flags;
  // Holds a start and an end, not a start and a length.
  ByteRange range;
  uint32_t quotaFlags;
  Errno result;
};

struct MBFTruncFileParms {
  OpenInstance* oiP;
  int32_t flags;
  // A negative size is refused with E_INVAL before the file is touched.
  int64_t newSize;
  uint32_t checkSize;
  uint32_t quotaFlags;
  // Travels with checkSize to KVLTrunc, or to the metanode when the truncate is forwarded.
  int64_t expectedSize;
  Errno result;
};

struct MBSymlinkParms {
  StripeGroup* sgP;
  FileUID dirUID;
  int32_t requestFlags;
  MBCredArea cred;
  char* linkTextP;
  int32_t kernelTid;
  Errno result;
  FileUID newUID;
  OpenFile* ofP;
  // Both strings share these 512 bytes, so a longer name leaves less room for the link text.
  char nameAndText[MB_SYMLINK_BYTES];
};

struct MBSetBuffgFileParms {
  OpenInstance* oiP;
  int32_t mode;
  Errno result;
};

struct MBSetVRfattrFileParms {
  OpenInstance* oiP;
  int32_t args[5];
  MBCredArea cred;
  uint32_t quotaFlags;
  Errno result;
  int32_t reasons[3];
};

struct MBChownParms {
  StripeGroup* sgP;
  uint32_t gen;
  OpenFile* ofP;
  int32_t flags;
  uint32_t uid;
  uint32_t gid;
  MBCredArea cred;
  Errno result;
};

struct MBByteRangeParms {
  OpenFile* ofP;
  uint8_t mode;
  ByteRange wanted;
  // The lock call gets this area together with its size, and after an E_BUSY answer the same bytes
  // identify the wait to the record-lock layer.
  uint8_t fcntlData[16];
  uint32_t flags;
  ByteRange granted;
  Errno result;
  uint8_t lockState;
  // Kept apart from result: it is set only when the daemon is not ready, and result is then left
  // alone.
  Errno notServed;
};

struct MBAcquireBRTParms {
  OpenFile* ofP;
  int32_t mode;
  ByteRange required;
  ByteRange desired;
  Errno result;
};

struct MBRelinquishBRTParms {
  OpenFile* ofP;
  int32_t mode;
  ByteRange range;
  int32_t flags;
  Errno result;
};

struct MBExpandLastBlockParms {
  OpenInstance* oiP;
  int64_t newSize;
  uint32_t quotaFlags;
  Errno result;
};

struct MBPutACLParms {
  StripeGroup* sgP;
  uint32_t gen;
  OpenFile* ofP;
  int32_t unused;
  void* aclP;
  Errno result;
};

struct MBUpdateMtimeParms {
  OpenFile* ofP;
  Errno result;
};

struct MBSetXAttrParms {
  StripeGroup* sgP;
  OpenFile* ofP;
  int32_t bits;
  int16_t nAttrs;
  int16_t forceLog;
  uint8_t appIds[MB_XATTR_MAX];
  // Plain bytes have no alignment of their own; the alignas lets records with 8-byte fields be
  // read in place.
  alignas(8) char attrs[MB_XATTR_LIST_BYTES];
  int32_t dmFlags;
  Errno result;
};

struct MBIsFileMappedParms {
  OpenFile* ofP;
  Errno result;
  // Meaningful only when the request was not refused as not ready, since that path does not write
  // it.
  uint32_t mapped;
};

struct MBReduceStorageUseParms {
  int32_t unused;
};

struct MBDioParms {
  OpenFile* ofP;
  int32_t flags;
  int64_t offset;
  uint32_t length;
  char* bufferP;
  cxiXmem_t* xmemP;
  Errno result;
  // The count is valid beside a failing result too, because the handler sets it to zero first and
  // stores it after the transfer.
  uint32_t done;
};

struct MBTossBuffersParms {
  OpenFile* ofP;
  Errno result;
};

struct MBMallocParms {
  // Zero and negative sizes are refused. A positive size is allocated and freed again at once, so
  // success reserves nothing and a later allocation can still fail.
  int32_t size;
  Errno result;
};

struct MBCopyDataOnWriteParms {
  StripeGroup* sgP;
  FileUID fileUID;
  int64_t start;
  int64_t second;
  uint32_t quotaFlags;
  Errno result;
};

struct MBRetrieveDiskAddrParms {
  OpenFile* ofP;
  int64_t blockNum;
  int32_t unused;
  Errno result;
  // The handler constructs an fsDiskAddr in these bytes, which is why they have its size and an
  // alignment of 8. A change to that class also changes this block.
  alignas(8) uint8_t diskAddr[sizeof(fsDiskAddr)];
};
