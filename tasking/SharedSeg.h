// The shared segment's header: the memory that the daemon, the kernel
// module and the command programs all map at one address.  Only our own
// programs read it, so the fields keep their order and meaning with
// pointer-sized addresses and natural alignment; the offsets follow from the
// declarations.  The segment's creation, attach and removal are declared at
// the end, after tasking's allocation from the segment's pool.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/MemoryMapping.h"
#include "pagemgr/StoragePool.h"
#include "pagemgr/StorageSubpool.h"

class SharedHashTab;
class RevokeTab;
class Mailbox;
class PageAllocator;
class ClusterConfiguration;
struct MailboxState;

const uint32_t SharedSegMagic = 0x62F30B4C;          // valid
const uint32_t SharedSegDeletedMagic = 0xFFFFFFFF;   // deleted by the cleanup
const uint32_t SharedSegVersion = 7;
const int SharedSegNMappings = MAX_MEMORY_MAPPINGS;
const int NumTraceClasses = 53;
const int SharedSegProgNameLen = 64;
const int SegDaemonRetired = -3;   // daemon pid once a cleanup retired it
const int NumObjClasses = 8;
const int NumRevokeTabs = 16;
const int NumLockStatTypes = 13;

// Counters of one lock-object type, counted without locks.
struct LockTypeStats {
  uint64_t acquires;
  uint64_t misses;
  uint64_t sleeps;
};

const int ThreadStatsBytes = 5672;

struct SharedSeg {
  uint32_t magic;
  uint32_t version;
  cxiMemoryMapping_t memMapping[SharedSegNMappings];   // 0 is the header's own
  SharedSeg* segAddress;                  // the segment's own address
  SharedHashTab* SharedHashTables[NumObjClasses];
  RevokeTab* revokeTables[NumRevokeTabs];
  void* perfCounterTabP;
  void* perfCounterListP;
  MailboxState* mailboxStateP;
  Mailbox* mailboxChainP;                 // every mailbox of classes 1 and 3
  PageAllocator* PagePoolP;
  void* fsGlobalsP;                       // the file-system layer's state
  void* tmStateP[2];                      // token-manager state
  void* brTreeStorageP;                   // byte-range tree storage
  uint16_t nodeId;                        // 65535 beyond the node table
  uint16_t nodeIdReserved;
  ClusterConfiguration* clusterConfigP;
  int32_t pinRequest;                     // -1 not pinned, 0 pinning requested
  int32_t watchdogPid;                    // -1 when none
  int32_t unusedWord64;
  int32_t watchdogTimeout;                // "watchdogtimeout"
  uint32_t sessionId;                     // launch seconds low 16 | pid << 16
  uint8_t traceLevels[NumTraceClasses];
  char* configDirP;                       // copy of the configuration directory
  int32_t ready;                          // 1 while all commands are accepted
  int32_t starting;                       // 1 during the ready sequence
  int32_t readySeqEntered;
  int32_t dmEventBoxWord;
  int32_t errorLogging;                   // 1: generic and shutdown entries
  int32_t errLogWritten;
  int32_t errLogFailed;
  int32_t daemonPid;                      // SegDaemonRetired once retired
  int32_t processGroup;
  uint32_t queueKey;                      // MSG_QUEUE_KEY
  int32_t queueId;                        // -1 when there is none
  char programName[SharedSegProgNameLen];
  int32_t pinState;
  int32_t dataToPinKB;
  int32_t stackToPinKB;
  uint64_t threadStats[ThreadStatsBytes / 8];   // ThreadStats
  LockTypeStats lockStats[NumLockStatTypes];
  uint32_t lockStatsSpare[18];
  uintptr_t mutexLists[12];               // the mutex and condvar lists
  StoragePool unpinnedMallocPool;         // pool 2
  DiscontigStoragePoolAllocator unpinnedAllocator;
  StoragePool tmMallocPool;               // pool 3
  ContigStoragePoolAllocator tmAllocator;
  int32_t brTreeNodeCount;                // byte-range tree nodes of this node
  uint32_t spareBeforeConfig[299];
  // The "Pseudo indirect blocks" subpool, in the segment so that the module
  // takes its pseudo-indirect buffers from it as the daemon does; its
  // object size stays 0 until the daemon's file layer sets it up.
  StorageSubpool pseudoIndBlockSubpool;
  int32_t maxblocksize;                   // "maxblocksize"
  int32_t writebehindthreshhold;          // "writebehindthreshhold"
  int32_t seqdiscardthreshhold;           // "seqdiscardthreshhold"
  int32_t dmapienable;                    // "dmapienable"
  uint32_t spareBeforeDm[6];
  uintptr_t dmState[16];                  // data management
  uintptr_t brLockState[23];              // byte-range locks
  void* dsQueueP;                         // data-shipping buffer queue
  uintptr_t inodePrefetchStaticsP;         // the directory inode prefetch
  uintptr_t inodePrefetchInstanceP[8];
  int32_t ignorereplicaspaceonstat;       // "ignorereplicaspaceonstat"
};

// This process's view of the segment.
extern SharedSeg* SharedSegmentBase;   // 0 when none is mapped
extern int SharedSegmentValid;         // 1 while a valid segment is mapped

// Tasking's allocations from the segment's unpinned pool (the mailbox state
// and arrays, the trigger points).  The page pool lies above tasking and
// registers its calls here when it lays out a pool (registerSegPoolHooks,
// pagemgr/SharedAlloc.h): the one hook tasking takes from above.
struct SegPoolHooks {
  void* (*alloc)(int minBytes, int duration, int use, Errno* errP, const char* name);
  void (*free)(void* p, int use);
};
extern SegPoolHooks segPoolHooks;
// Null with E_NOMEM in *errP when no segment is mapped or the pool is full.
void* segPoolAlloc(int minBytes, int duration, int use, Errno* errP, const char* name);
void segPoolFree(void* p, int use);

// Bytes of shared memory the header takes, in whole kilobytes.
const int SharedSegHeaderKB = (int)((sizeof(SharedSeg) + 1023) / 1024);

// Fixed addresses, the same in every process: the segment's header with
// the unpinned pool's pieces above it, the token-manager pool's private
// range, and the page pool's bounds.
const uintptr_t SharedSegAddr = 0x10000000;
const uintptr_t SharedPiecesAddr = 0x10100000;
const uintptr_t TmPoolRegionAddr = 0x30000000;
const long TmPoolRegionLen = 0x10000000;
const uintptr_t PagePoolLowerBound = 0x44000000;
extern const uintptr_t PagePoolUpperBound;
// The lowest address the module's side keeps for itself; the daemon's
// thread-stack area lies just below it.  The address sanitizer's shadow
// starts at 0x7FFF8000, so a sanitized build keeps the boundary, the stack
// area and the page pool below that.
#ifdef __SANITIZE_ADDRESS__
const uintptr_t KernelBoundaryAddr = 0x7C000000;
#else
const uintptr_t KernelBoundaryAddr = 0xC0000000;
#endif

// Creates the segment or ends the process (103, 104, 128); returns in
// available the bytes left for the unpinned pool.
void CreateSharedMemory(int* available);
// The platform part of the creation: 0, or 103/104.
int cxiCreateSharedMemory(int* available);

// Places pool 2's region (the rest of the segment), the page-pool bounds
// and the token-manager pool's private range, mapped at its fixed address;
// a range that is taken gives an error.
Errno LayoutStoragePools(SharedSeg* seg, uintptr_t* poolLowP,
                         uintptr_t* poolHighP, int available,
                         int* region2StartP, int* region2LengthP,
                         long contiguousBytes, char** contiguousAddressP,
                         long* contiguousLengthP);

// Removes an earlier daemon's segment, or ends the process with 101 when
// that daemon still runs.
void CleanOldSharedMemory();

// Attaches the existing segment: 0, or -1 when there is none or it is not
// valid (the process is then left without a mapping).
int cxiMapShSeg();
// Forgets this process's mapping; returns 0.
int cxiUnmapShSeg();
// Marks the segment deleted; the memory goes with the cleanup's kernel calls.
void cxiDeleteSharedMemory();

// Platform hooks that do nothing on Linux.
int DetachUnknownSeg();
void WriteOldsegbuf();
void PinSharedSeg();

// A new piece of shared memory of mapping->size KB from the kernel module,
// mapped at the same address in every process; fills in mapping->address.
Errno allocSharedPiece(cxiMemoryMapping_t* mapping);
