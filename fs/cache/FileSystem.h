// The per-mount file-system object: one per opened file system, in the
// shared segment, attached to its stripe group.  It owns the list of the
// file system's cached files and the metadata objects that opening the file
// system builds (inode file, allocation maps, allocation manager, ACL file).
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "tasking/ThMutex.h"

class StripeGroup;
class OpenFile;
class OpenInstance;
class LLOpenFile;
class BaseAllocMap;
class SGInodeMap;
class AllocMgrServer;
class AclDataFile;
struct ext_cred_t;
class FileListIterator;
class FSOperation;
struct ext_id_t;

// Repairs of the file system wait here for each other.
struct RepairInfo {
  ThMutex mutex;   // "RepairSG"
  ThCond cond;     // on mutex
  int32_t count;
  RepairInfo();
  // One repair scan of the file system at a time on this node; the waiting
  // scan tells the command how many are ahead (fs/meta/RepairFS.cpp).
  void beginRepair(int fd);
  void endRepair();
};

// An instance list of the prefetch budget: head, tail and element count.
struct FsInstList {
  OpenInstance* headP;
  OpenInstance* tailP;
  int32_t n;
};

class FileSystem {
 public:
  ThMutex mutex;                   // the file list, the iterator list and the tickets
  uint32_t syncNextTicket;         // the ticket whose sync may run now
  uint32_t AvailTicket;            // the next ticket to hand out
  ThCond syncWaitCond;             // sync waiters, on mutex
  StripeGroup* sgP;
  AllocMgrServer* allocMgrP;
  BaseAllocMap* blockAllocMapP;
  SGInodeMap* inodeAllocMapP;
  LLOpenFile* inodeFileP;
  OpenFile* openFileHeadP;
  OpenFile* openFileTailP;
  FileListIterator* iteratorListP;
  AclDataFile* aclDataFileP;
  int32_t dataBytesPerAclBlock;
  RepairInfo repairInfo;
  int32_t prefetchBufsDesired;     // -1 until first computed
  int32_t prefetchBufsMax;
  int32_t nActiveInstances;
  int32_t targetMaxVersionNumber;
  int32_t baseTargetMaxBufsPerInstance;
  int32_t extraBufsPerInstance;
  int32_t totalBuffersInUse;
  FsInstList ineligibleInstList;
  FsInstList aboveTargetInstList;
  FsInstList belowTargetInstList;
  HiResTime nextStealTime;
  int64_t lastSyncLSN;

  // Null when the shared pool has no room.
  static FileSystem* newFileSystem(StripeGroup* sg);
  explicit FileSystem(StripeGroup* sg);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  // The prefetch budget; M: the prefetch-list mutex is held.  The two
  // budget calls of the page pool take it themselves (PrefetchWorkers.cpp);
  // the rest is built into the kernel module too (PrefetchBudget.cpp).
  int getDesiredBuffersForPrefetch();
  void setBuffsForPrefetch(int n);
  void updateTargetMaximaM();
  void reclassifyInstsAboveTargetMaxM();
  void reclassifyInstsBelowTargetMaxM(unsigned wake);
  void stealFromInactiveInstancesM();
  FsInstList& instList(int listName);

  // The file list; the caller of fixFileListIterator holds mutex.
  void addOpenFile(OpenFile* ofP);
  void removeOpenFile(OpenFile* ofP);
  void fixFileListIterator(OpenFile* leaving);

  // Waits until no cached file is being flushed, then flushes the block
  // map's deallocation queue.
  void FakeSync();
  // Records what every cached file allocated in memory only, for an online
  // allocation check; the first file's error, else the deallocation
  // queue's flush.
  Errno recordIncoreAllocations();
  // The realm of the owner that ACL aclIndex records, copied into realmP;
  // null when it records none.  *errP is 214 for a damaged record.
  ext_id_t* getObjectRealm(unsigned aclIndex, ext_id_t* realmP, Errno* errP = nullptr);
};

// Walks the files that were listed when it was made and are still there,
// in list order, while files come and go.  Lives on the caller's stack.
class FileListIterator {
 public:
  explicit FileListIterator(FileSystem* fs);
  ~FileListIterator();
  FileListIterator(const FileListIterator&) = delete;
  FileListIterator& operator=(const FileListIterator&) = delete;
  // The caller holds the FileSystem's mutex.
  OpenFile* getNextM();
  // Takes the mutex; the file comes with a hold that the caller releases
  // (without one when the file's mutex cannot be taken).
  OpenFile* getNextAndHold(bool* heldP = nullptr);

  FileSystem* fsP;
  OpenFile* nextP;
  OpenFile* lastP;
  FileListIterator* nextIterP;
};

// Runs work on each file of fs that could be held, one at a time, with the
// hold kept and the file's mutex not held meanwhile.
void forEachHeldFile(FileSystem* fs, void (*work)(OpenFile*));

// Sets an open instance's buffering; -1 lets the prefetch budget decide.
Errno KVLSetBuffg(OpenInstance* oiP, int mode);

// Why a replication change was refused or limited, as the change fills it.
struct vrfattrReasonCodeInfo {
  int32_t words[3];
};
static_assert(sizeof(vrfattrReasonCodeInfo) == 12, "the reason record is 12 bytes");
// The one replication command there is: new data and metadata factors.
constexpr int SET_REPL_FACTORS = 21;
// A file that shared-storage clients use directly keeps its replication.
constexpr Errno E_SHARED_STORAGE_FILE = 318;
// Changes the file's replication factors to the four values and repairs the
// file to them, for a credential that may write the file.
Errno KVLSetVRfattr(OpenInstance* oiP, int command, int a, int b, int c, int d,
                    ext_cred_t* credP, vrfattrReasonCodeInfo* reasonsP);
