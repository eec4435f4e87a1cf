// The open-file cache: the shared hash table of cached files (class 2) with
// its own operations, the two limits of the cache (files and memory) and
// their lock-free counters, the removal of one file, eviction in
// least-recently-used order, the "Clean file" threads that flush files ahead
// of eviction, and the change of the cache's size that the token manager
// orders.  The counters are shared with the kernel module; the admission
// routines (FileCacheCount.cpp) are built into both.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/SharedHashTab.h"

class OpenFile;
class StripeGroup;
class KernelMailbox;
class DiskUID;
struct FileUID;

// The table, with the cleaners' limits behind its base.
class FileHashTab : public SharedHashTab {
 public:
  int32_t maxFileCleaners;
  int32_t flushedDataTarget;
  int32_t flushedInodeTarget;
  int32_t nFileCleaners;

  FileHashTab(int maxFiles, int statCache);
  // Recomputes the three cleaner limits from a file limit.
  void setCleanerLimits(int fileLimit);

  void becomeFileCleaner(KernelMailbox* mbP);
  // One sweep from list from to list to; the table mutex is held.
  void cleanList(int from, int to, int target, int flushFlags, int32_t* counters);
};

// The file table (null before the layer starts).
FileHashTab* fileHashTab();

// Why files are evicted.
enum StealOption_t {
  stealToResize = 0, stealAfterLockTab = 1, stealByCleaner = 2, stealForNewFile = 3,
  stealForTokenTransfer = 4
};

// A removal found the file table over its bounds (maps to ENFILE); the
// new file is then counted anyway.
constexpr Errno E_FILE_TABLE_FULL = 692;

// The file is not cached (any more).
constexpr Errno E_CACHE_NOT_CACHED = 114;
// An inode-changing mode asked for a snapshot's file.
constexpr Errno E_SNAPSHOT_FILE = 314;

// Admission and accounting (compare-and-swap; no lock).
bool IsOverFileCacheLimit();
void IncrementCacheUse(int charge);
void DecrementCacheUse(int charge);
bool CheckLimitsAndIncrementCacheUse(int charge);

Errno RemoveOpenFile(OpenFile* ofP, int flags);
Errno StealOpenFile(StealOption_t option, int charge);
// The token manager's change of the cache size; reply words 1 and 2 get the
// file system's count of files stolen for new files and the percentage.
Errno changeMaxFilesToCache(int percent, const DiskUID& fsId, int32_t* reply);
// A cached-file object outside the file table, from the segment's pool, and
// its end (a walk of a token domain expands compacted files into one).
CacheObj* newSpareOpenFile();
void deleteSpareOpenFile(CacheObj* cP);
// A spare that a walk expanded a file into, cleaned to be handed out again.
void cleanSpareOpenFile(CacheObj* cP);
// Gives the token transfer to a new server the spare to expand into.
void fileTokenTransferInit();
// The compacted-entry limit and file count of a cache share of P percent
// of maxFiles files and statCache stat entries (the derived stat-cache size).
struct FileCacheShare {
  int maxCompact;
  int newCount;
};
FileCacheShare fileCacheShare(int P, int maxFiles, int statCache);
Errno StealOpenFileForTest(StripeGroup* sg, const FileUID& fileId, unsigned toStatCache);
