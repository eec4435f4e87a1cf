// The directory inode prefetch: when an application lists a directory and
// then stats its entries, worker threads read the inodes of the entries of
// the block it is in ahead of it.  The statics and the eight instances live
// in the shared segment: the module's lookup counts the inodes it used and
// resumes a paused prefetch; the daemon starts them, reads the directory
// blocks and fetches the inodes.
#pragma once

#include <cstdint>

#include "classes/basic/HiResTime.h"
#include "fs/cache/OpenFileReq.h"
#include "fs/meta/Inode.h"
#include "tasking/ThMutex.h"

class StripeGroup;
class OpenFile;

constexpr int MaxInodePrefetchInstances = 8;
constexpr int MaxInodePrefetchDepth = 64;

// The entries of one directory block, queued for the workers (daemon heap).
struct InodePrefetchArray {
  FileUID* ids;
  int nINodes;
  int next;
  InodePrefetchArray* nextP;
};

struct InodePrefetchStatics {
  ThMutex mutex;        // "InodePrefetchMutex": everything of the prefetch
  ThCond cond;          // "InodePrefetchCondVar": workers wait for work
  int32_t active;       // instances bound to a directory
  int32_t paused;       // active ones that are paused
  int32_t depth;        // the depth, also the number of workers wanted
  int32_t threads;      // workers running
  int32_t nStarted, nCompleted, nCanceled, nDirJump, nTooMany, nPause, nResume, totalFetched,
      totalUsed;

  InodePrefetchStatics();
  // Workers needed: none without active instances, one while all are paused.
  int threadsNeeded() const { return active == 0 ? 0 : active == paused ? 1 : depth; }
};

class InodePrefetchInstance {
 public:
  int32_t index;
  StripeGroup* sgP;
  FileUID dir;                 // inode number all ones: free
  int32_t prevBlock, curBlock, nextBlock;
  int32_t fetched, used;       // of the current block
  int32_t eof;
  int32_t reading;             // a worker reads a directory block
  int32_t working;             // workers fetching an inode
  int32_t paused;
  HiResTime pauseTime;
  int32_t canceled;
  InodePrefetchArray* workHeadP;
  InodePrefetchArray* workTailP;

  explicit InodePrefetchInstance(int i);
  bool isFree() const { return dir.inodeNum == -1; }
  bool isBusy() const { return reading != 0 || working > 0; }

  // The statics and instance i in the shared segment; none before start-up.
  static InodePrefetchStatics* statics();
  static InodePrefetchInstance* instance(int i);
  // The module's lookup served a file found in a directory block: counts
  // the use and resumes the instance when the application caught up.
  static void inodeUsed(const LookupDetails& ld);
  // Whether a paused instance has been caught up with (resume).
  bool caughtUp() const { return fetched - used <= 9 || used >= fetched / 2; }

#ifndef KARV_KERNEL
  static void ClassInit();
  static void setInodePrefetchDepth(int n);
  static int getInodePrefetchDepth();
  static int StartInodePrefetch(StripeGroup* sg, FileUID dir, int block);
  static void StopAllPrefetchesForSG(StripeGroup* sg);
  static void RecyclePausedInstances();
  static bool isPrefetching(OpenFile* dirP, int block);
  static void DumpAll();
  static void WorkerThreadBody(void*);

  bool workNeeded() const;
  void activate(StripeGroup* sg, FileUID d, int block);
  void doWork();
  Errno getNextDirBlock();
  void pause();
  void cancelInodePrefetch();
  void endInodePrefetch();
  void freeWorkList();
  void dump() const;
  static void startOrStopThreads();
#endif
};

#ifndef KARV_KERNEL
// FileHashTab::fetch's report of an inode fetch for a lookup in a directory
// (the request's details name the directory and the block).
void inodePrefetchFetchDone(StripeGroup* sg, const LookupDetails& ld);
// A directory's lookup history, in the cached file's dump.
struct InodeFetchStats;
void dumpInodeFetchStats(const InodeFetchStats& s);
#endif
