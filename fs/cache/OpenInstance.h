// Open instances: one open of a file, by an application through the kernel
// module or by a daemon operation, with its use count, prefetch state and
// SMB state, recycled through one free list and linked to its OpenFile.
// The use count is changed by compare-and-swap by daemon and kernel threads
// alike; OpenInstanceUse.cpp is built into both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/Errno.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/HiResTime.h"
#include "fs/cache/PrefetchSpec.h"
#include "fs/cache/PrefetchState.h"
#include "tasking/ThMutex.h"

class OpenFile;
class FileSystem;
struct FileUID;
class StripeGroup;

// The hidden bit of the use count: the instance is being closed.
constexpr uint32_t OI_HIDDEN = 0x40000000;
constexpr uint32_t OI_IDLE = 1;                       // the open's own reference
constexpr uint32_t OI_IDLE_HIDDEN = OI_HIDDEN | OI_IDLE;

// Instance flag bits.
constexpr uint8_t OIF_HAS_WRITTEN = 0x01, OIF_IS_NFS = 0x02, OIF_KEEP_LAST_BLOCK = 0x04,
                  OIF_NO_FAST_RDWR = 0x08, OIF_IS_MMAP = 0x10, OIF_OPEND_DIRECT = 0x20,
                  OIF_SKIP_UIOMOVE = 0x40, OIF_KEPT = 0x80;

// The data-shipping role of an instance.
constexpr int32_t DS_AGENT = 2;
struct DataShipOpenInstState {
  int32_t dsInstanceType;     // 0 nonDS, 1 dsClient, 2 dsAgent
  uint64_t localDataShipID;
  int32_t dsStale;
  int32_t refnum;
  int32_t openFlags;
  int32_t dsResultRC;
  void reset();
};

// The data-shipping state of a file.
struct DataShipOpenFileState {
  int32_t dsMode;             // 0 notDS ... 4 exiting
  uint64_t dataShipID;
  int32_t dsInterrupted;
  int32_t openFlags;
  void* dsAgentMapP;
  int32_t word6;
  int32_t word7;
  void* dsAgentOiP;
  void init();
};

// The purpose of an operation's open.
enum OpenInstancePurpose { oipOpen = 0, oipCreate = 1, oipAcceptFree = 2 };

class OpenInstance {
 public:
  ThMutex mutex;               // "OpenInstance"
  ThCond idleCond;             // "OpenInstance req seq"
  uint32_t hold;
  uint8_t active;
  uint8_t prefetchRequested;
  int16_t nWaitingFetchThreads;
  ThCond fetchFlowCond;        // "Fetch flow control" on the prefetch-list mutex
  int16_t nPrefetchedBuffers, nWritebehindBuffers, nBuffersAssignedToPrefetchThreads,
      nBuffersAssignedToFetchThreads, nBuffersClaimedByFetchThreads, targetMaxBuffers;
  int32_t targetMaxVersionNumber;
  OpenInstance* nextInstP;
  OpenInstance* prevInstP;
  int32_t whichInstList;
  int32_t ineligibilityReason;
  int64_t inelFileOffset;
  int64_t inelBlock;
  HiResTime lastAccessTime;
  int32_t userSetBuffering;
  uint8_t flags;
  int32_t openDone;
  PrefetchState pre;           // the access history and prefetch strategy
  PrefetchSpecList pendingPrefetchList;
  PrefetchSpecList pendingReleaseList;
  DataShipOpenInstState dsOIState;
  OpenFile* ofP;
  OpenInstance* nextP;         // next of the file, or next free
  void* vinfoP;                // the kernel module's per-open record
  int32_t smbAccess;
  int32_t smbOplock;
  void* breakArgP;
  void* delegCallbackP;        // the recall of a delegation, or null
  int32_t smbShareCounts[7];   // R M A, deny R M A, the counted deny total
  int32_t smbShareHeld;        // the bits held through a reservation request
  int32_t smbShareFlag;        // 1 while the open holds share reservations
  int32_t word356;
  int32_t openFlags;           // the open's flags, as the kernel gave them

  OpenInstance();
  // The reset for a new open.
  void reinit();
  // Under the file's object mutex: counts one more instance of ofP and
  // attaches one from the free list, or none (*oiPP null, still counted);
  // an error only when the daemon is gone.
  static Errno takeFreeInstance(OpenFile* ofP, OpenInstance** oiPP);
  // Takes back the count of an instance that could not be attached.
  static void uncountInstance(OpenFile* ofP);
  void attachTo(OpenFile* ofP);
  // Leaves the file and goes on the free list; false, and kept off it, when
  // an unmount disconnected its kernel record (the caller frees it).
  bool detachToFreeList(OpenFile* ofP);
#ifndef KARV_KERNEL
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  static Errno attachInstance(OpenFile* ofP, OpenInstance** oiPP);
  bool detachInstance(OpenFile* ofP);
  Errno deleteOpenInstance();
  // Sets the buffering the user asked for and makes the prefetch budget
  // compute this instance's target again.
  Errno changeBuffering(int mode, int, unsigned);
  // The file's inode marshalled into buffer.
  Errno getMetadata(int, int64_t, void* buffer, int length, class FSOperation*);

  // The clean-up of a close, the instance kept (FileOpenClose.cpp), and
  // the last-block shrink of a close for the defragmenter.
  Errno closeInst(int closeFlags);

  // Records of a record-oriented file (fs/quota/RecordFile.cpp): a whole
  // new last block, one record written or read (27 past the end), and the
  // block of a record forced to disk.
  Errno AppendBlockOfRecords(long long recNo, const char* block);
  Errno writeRecord(long long recNo, int len, const char* data);
  Errno readRecord(long long recNo, int len, char* out);
  Errno FlushRecord(long long recNo);
  Errno ShrinkBeforeDefrag(int closeFlags);

  // Kernel block fetches through this instance (BufferFetch.cpp); M: the
  // prefetch-list mutex is held on entry.  fetchBufferM and
  // fetchOrPrefetchM return with it released.
  Errno fetchBufferM(int64_t dataBlockNum, int mode, int64_t fileOffset, int nBytes,
                     unsigned isRead, class FSOperation* op, class BufferDesc** bdPP);
  void fetchFlowControlM();
  Errno fetchOrPrefetchM(int64_t fileOffset, int64_t dataBlockNum, int blockOffset, int nBytes,
                         int accVersion, int mode, unsigned isRead, unsigned haveLock,
                         class FSOperation* op, class BufferDesc** bdPP);
  void widenFetchM(int64_t block, int* blockOffsetP, int* nBytesP, int64_t* offsetP,
                   int* readFlagsP) const;
  void takeFetchedBufferM(class BufferDesc* bdP, bool prefetch);
  Errno prefetchLocksM(class FSOperation* op, int64_t fileOffset, int64_t block, int nBytes,
                       unsigned isRead, bool* atEofP, struct PrefetchRange* rP);
  bool prefetchAbandonedM(int accVersion, int64_t fileOffset, const class BufferDesc* bdP);
#endif
  // The prefetch budget (PrefetchBudget.cpp, in both builds); M: the
  // prefetch-list mutex is held.
  int getTargetMaxBuffersM(FileSystem* fsP);
  int getCurrentBufferUsage() const;
  int bufferLimitM(FileSystem* fsP);
  int enoughBuffersForAnotherPrefetchM(FileSystem* fsP);
  void enqueueInstM(FileSystem* fsP, int listName);
  int unlinkInstM();
  static OpenInstance* dequeueInstM(FileSystem* fsP, int listName);
  void enqueueByRoomM(FileSystem* fsP);
  void changeActiveM(HiResTime* now, unsigned isLargeWrite, long long lastBlock);
  void deactivateM();
  void rescheduleM();
  void claimBufferM(class BufferDesc* bdP);
  void doneWithBufferM(class BufferDesc* bdP, long long fileSize);
  // The instance gives up a clean buffer it owned for prefetch or
  // write-behind; moveToDone puts it on the done list.
  void doneWithCleanBufferM(class BufferDesc* bdP, unsigned moveToDone);
  Errno releaseOwnedBuffersM(unsigned moveToLists);
  void returnPrefetchUnitM(FileSystem* fsP);
  void makeIneligibleM(int reason, int64_t fileOffset, int64_t block);
  // Explicit requests (PrefetchSpec.cpp, both builds; the data-shipping
  // agent's model of the blocks it keeps in DataShipBufCache.cpp, both
  // builds, its read-ahead in PrefetchDataShip.cpp, daemon only).
  void queueDSPrefetchesM();
  void clearDSPrefetchesM();
  void dequeueDSPrefetchesM(long long blk);
  Errno dsBufCacheUpdateM(long long blk, unsigned isPrefetchRequest, unsigned* found);
  Errno dsRetirePrefetchSpecM(PrefetchSpec* specP);
  // The instance is a data-shipping agent's; once it serves the episode it
  // keeps its model of the blocks it holds for its clients.
  bool isDSAgentInstance() const
  {
    return dsOIState.dsInstanceType == DS_AGENT && pre.accPattern == accDSAgent;
  }
  bool dsAgentKeepsBlocks() const
  {
    return active && pre.accPattern == accDSAgent && pre.prefetchStrategy == preUserDefined;
  }
#ifndef KARV_KERNEL
  void doLocalDSPrefetchM(long long blk);
  void initPrefetchForDataShippingM();
  // The dump of the instance (the "instance" verb).
  void xcdb() const;
#endif

  // The use count (one source for daemon and kernel module).
  Errno holdInst();
  void releaseInst();
  void releaseInstM();
  Errno hideAndWaitUntilIdle();
  uint32_t useCount() const { return __atomic_load_n(&hold, __ATOMIC_ACQUIRE); }

 private:
  bool dropUser();
#ifndef KARV_KERNEL
  void closePrefetching();
  Errno closeReadInst();
  Errno closeDecide(class FSOperation& op, int mode, int closeFlags, bool* skipP, bool* shrinkP,
                    bool* relockP);
#endif
};

#ifndef KARV_KERNEL
// Attaches an instance under the file's object mutex and raises the file's
// lastAllocLsn to lsn.
Errno NewOpenInstance(OpenInstance** oiPP, OpenFile* ofP, long long lsn);
// Has the kernel module make the per-open record of a new instance (in its
// vinfoP); 0 or the kernel's error.  A table entry, so that tests without a
// kernel module can give their own.
extern Errno (*allocInstanceVinfo)(OpenInstance* oiP);
#endif
