// Memory-mapped files in the module (kernext/linux/MemoryMap.cpp and
// MemoryMapFlush.cpp): a node's mapping
// state and the mmap open it keeps with the daemon, the flush of a range's
// mapped pages, the page-ins and page-outs the host's threads hand over,
// and the daemon's mapping control, statistics and flush requests.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/ByteRangeTokens.h"
#include "kernext/KernelNode.h"
#include "kernext/MmapFlushRequest.h"
#include "platform/host/CxiMmap.h"

class KernelOperation;
struct KARVVInfo;
struct ext_cred_t;
struct zeltVfsData_t;

// MmflushOption values.
constexpr MmflushOption MMFLUSH_WRITE_BACK = 0, MMFLUSH_CANCEL = 1, MMFLUSH_ALL = 2,
                        MMFLUSH_UNLESS_PAGING = 4;
// The node's mmap lock bits.
constexpr int MMLOCK_CHANGE = 1, MMLOCK_PAGEOUT = 2, MMLOCK_FLUSH = 4;
// A page transfer that was cancelled or has no open to run through.
constexpr Errno E_PAGE_CANCELLED = (Errno)6;

// The statistics counters (the first 112 bytes of the statistics record).
struct MmapCounts {
  uint64_t requests, buffers, reads, protectionFaults, stores, directWrites, errors, eofErrors,
      cancelled, crossBlock, noToken, readersBusy, queueSum;
  uint32_t maxQueue, maxThreads;
};
static_assert(sizeof(MmapCounts) == 112);
extern MmapCounts mcounts;
// The host's request threads bring page transfers at once: each counter is
// raised by one atomic add, so that none is lost.
inline void mmCount(uint64_t* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

constexpr int MMAP_STATS_BYTES = 164, MMAP_NODE_BYTES = 28;

// The module's start and end of mapping support (phase entry).  The pagers
// are the host's request threads, so no pager thread or queue is made here.
Errno mmInitModule();
void mmTermModule();
int mmIsRunning();
int mmAborted();   // the daemon's abort: page transfers are cancelled
void mmIncMappers();
void mmDecMappers();
int mmMappedFileCount();

int zeltMmap(zeltVfsData_t* vfsP, zeltNode_t* node, void* osNodeP, ext_cred_t* cred,
             KernelOperation* op, int isWrite, int newMapping);
int zeltUnmap(zeltVfsData_t* vfsP, zeltNode_t* node, int flags);
Errno terminateMmap(KernelOperation* op, zeltVfsData_t* vfsP, zeltNode_t* node);
void mmInvalidate(zeltNode_t* node);
int zeltMmapFlushLock(zeltNode_t* node);
int zeltMmapFlushUnlock(zeltNode_t* node);
int zeltQueueBufs(cxibuf_t* chain);
void cancelBufs(cxibuf_t* chain);

int kxMmapControl(long subcommand, long value, long);
int kxMmapInfo(long subcommand, long node, long size, long userBuffer);
int kxMmapFlush(long userRecord);
