// The module's requests about one open or one cached file: open and close,
// size and allocation changes, sync and buffers, direct I/O and block
// addresses, ownership, ACL, extended-attribute and replication changes,
// and the record-lock retry.  The byte-range token requests are in
// ByteRangeTokens.h.
#pragma once

#include "classes/basic/Errno.h"
#include "classes/basic/GenNum.h"
#include "fs/meta/Inode.h"
#include "lockmgr/ByteRange.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class fsDiskAddr;
struct ACL;
struct KARVVInfo;
struct cxiXmem_t;
struct ext_cred_t;
struct vrfattrReasonCodeInfo;
struct zeltVfsData_t;

// The open-instance flag bits that only the kernel sets.
constexpr uint8_t OI_KERNEL_WRITTEN = 0x01;      // written through this open
constexpr uint8_t OI_KERNEL_UPDATE_ATIME = 0x80;

// Caller contexts above this are the system's own calls (data management,
// restore, NFS bookkeeping).
constexpr int LAST_PLAIN_CONTEXT = 3;
// Whether reads through an open of the operation update the access time.
bool updatesAccessTime(KernelOperation* kop, zeltVfsData_t* vfs);

Errno kKVLOpen(KernelOperation* kop, FileUID* fidP, int flags, OpenInstance** oiP,
               ext_cred_t* cred, zeltVfsData_t* vfs, unsigned notUsed, unsigned openMode,
               void* cookie);
Errno kKVLClose(KernelOperation* kop, KARVVInfo* vinfo, int flags);
Errno kKVLSetBuffs(KernelOperation* kop, int value, int notUsed, KARVVInfo* vinfo);
Errno kKVLFtrunc(KernelOperation* kop, FileUID fid, KARVVInfo* vinfo, int flags,
                 long long newSize, ext_cred_t* cred, unsigned option, long long offset2);
Errno kKVLClear(KernelOperation* kop, KARVVInfo* vinfo, int flags, long long offset,
                long long length, ext_cred_t* cred);
Errno kKVLPreAlloc(KernelOperation* kop, KARVVInfo* vinfo, int flags, long long offset,
                   long long length, ext_cred_t* cred);
Errno kKVLExpandLastBlock(KernelOperation* kop, KARVVInfo* vinfo, long long newEnd,
                          ext_cred_t* cred);
Errno kKVLCopyDataOnWrite(KernelOperation* kop, FileUID fid, long long offset, long long length,
                          ext_cred_t* cred);
Errno kKVLFsync(KernelOperation* kop, int inode, int syncFlags, const ByteRange& range,
                ext_cred_t* cred);
Errno kKVLTossBuffers(KernelOperation* kop, OpenFile* of);
Errno kKVLDio(KernelOperation* kop, OpenFile* of, unsigned op, long long offset, unsigned len,
              char* buf, cxiXmem_t* xmem, unsigned* doneP);
Errno kKVLRetrieveDiskAddr(KernelOperation* kop, OpenFile* of, long long blockNum,
                           fsDiskAddr* addrP);
Errno kKVLChown(KernelOperation* kop, GenNum gen, OpenFile* of, int which, unsigned uid,
                unsigned gid, ext_cred_t* cred);
// The ACL record's first word is its length in bytes.
Errno kKVLPutACL(KernelOperation* kop, GenNum gen, OpenFile* of, ACL* acl);
// ids: n one-byte attribute ids; records: n 16-byte records; n at most 16.
Errno kKVLSetXAttr(KernelOperation* kop, OpenFile* of, int cmd, int n, unsigned flags,
                   unsigned char* ids, void* records, int option, ext_cred_t* cred);
Errno kKVLSetVRfattr(KernelOperation* kop, KARVVInfo* vinfo, int w1, int w2, int w3, int w4,
                     int w5, vrfattrReasonCodeInfo* reasonP, ext_cred_t* cred);
Errno kKVLRemoteRetry(KernelOperation* kop, void* retryRecord);
