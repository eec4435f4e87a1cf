// The module's byte-range token requests (acquire and give back a range of
// a file's byte-range token, and the fcntl range token), and the two
// routines that the kernel build of the byte-range locks needs of the
// module: the token fetch and the flush of a range's mapped pages.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"
#include "lockmgr/BRLock.h"
#include "lockmgr/ByteRange.h"

class KernelOperation;
class OpenFile;
class StripeGroup;
struct AcquireData;
struct ByteRangeData;
struct KARVVInfo;
struct zeltNode_t;

Errno kKVLAcquireBRT(OpenFile* of, const ByteRange& required, const ByteRange& desired,
                     BRLock::BRLockMode mode);
Errno kKVLRelinquishBRT(OpenFile* of, const ByteRange& range, BRLock::BRLockMode wanted,
                        int flags);
// *grantedP gets the granted range after any reply; *grantedModeP the mode
// only on success.
Errno kKVLAcquireFcntlBRT(KernelOperation* kop, OpenFile* of, int mode, const ByteRangeData& brd,
                          const AcquireData& ad, int flag, ByteRange* grantedP,
                          char* grantedModeP);

// The byte-range locks' routines of the module's open files (their entries
// of BRFileOps): the token fetch goes to the daemon; the flush finds the
// file's kernel node and flushes its mapped pages of the range.
Errno kernelAcquireBRT(BRL* brlP, const ByteRange& required, const ByteRange& desired, int lm);
Errno kernelFlushMappedPages(BRL* brlP, ByteRange range);
// Their table, installed when the module loads.  The module cannot read
// the token's range tree, which lives in the daemon: a lock among several
// nodes is covered only by the fetch its own thread has just made, so every
// such lock asks the daemon, which answers at once when its token holds.
extern const BRFileOps kernelBrFileOps;

// The memory mapping's flush of a range (MemoryMapFlush.cpp).
typedef int MmflushOption;
constexpr MmflushOption MMFLUSH_BYTE_RANGE = 3;   // the byte-range locks' flush
Errno mmFlushseg(zeltNode_t* node, KARVVInfo* vinfo, ByteRange range, MmflushOption option);
