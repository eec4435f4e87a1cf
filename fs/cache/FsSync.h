// Making cached changes durable: the sync of one file system and of all of
// them, the watchdog that asks for one every syncInterval seconds, the
// buffer cleaners' pacing and the sync of one file.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"

class StripeGroup;
struct VrcReply;

// Sync flags.
constexpr int SYNC_SHORT_TEST = 0x4;          // pass 2 tests only the dirty counts
constexpr int SYNC_LEAVE_RECENT = 0x20000;    // leave buffers of the last two epochs
constexpr int SYNC_SKIP_NEW_FILES = 0x40000;  // skip files cached since the sync began
constexpr int SYNC_MAPPED_PAGES = 0x100000;   // write back pages written through a mapping
// syncRequested: a sync, and a sync that waits for what a running one skips.
constexpr int SYNC_REQUESTED = 1, SYNC_REQUESTED_WAIT = 2;
// The log's tail moves when the log was idle this long, or when the last
// sync's LSN lies this far (or half the log) past it.
constexpr double SYNC_LOG_IDLE_SECONDS = 120.0;
constexpr int64_t SYNC_TAIL_STEP = 0x100000;

// The cleaner statistics of GlobalFS::cleanerStats.
enum CleanerStat {
  csBecomeCleanerCalls = 0, csTooManyThreads, csMoreCleaningCalls, csOverThreshold, csOverFract,
  csNoneDirty, csSyncRunning, csBehind, csNotBehind,
};

// written and skipped may be null: buffers written and left for later.
Errno syncFS(StripeGroup* sg, int flags, int* written, int* skipped);
// syncFS under a use of the stripe group when it is mounted, else 0.
Errno syncFSWait(StripeGroup* sg, int flags);
// Called and left with the GlobalFS mutex held, released while it works.
Errno SyncAllFileSystems(HiResTime now, unsigned wait);
void UpdateSmoothedSyncInterval(HiResTime now);
// Message 23: a sync of all file systems, or the request recorded for the
// one running.
Errno KVLSyncFS(unsigned wait);
// Starts the sync watchdog thread (at start and when syncInterval leaves 0);
// a watchdog already running keeps the job and the new thread ends at once.
void startSyncWatchdog();
// How many syncs of all file systems have been started so far.
int fsPeriodicSyncCount();
// Message 5: one file of the active file system over bytes first..last
// (-1 the end); a whole-file sync without an exclusive token asks the
// other holders first.
Errno KVLSyncFile(StripeGroup* sg, int inode, int flags, int64_t first, int64_t last);

int becomeCleaner();
int moreCleaningNeeded(int extraCleaners);
// A handler thread that becomeCleaner chose, its fetch answered, writes
// dirty buffers as "Clean buffer" until no more cleaning is needed.
void serveAsBufferCleaner();
// The file-system manager's growth of the inode file after a sync; ends the
// stripe-group use handed to its thread.
void ExpandInodeFilesThread(void* sg);

// Where pass 8 moves the log tail, -1 for nowhere: to 0 when the log's own
// time stamp is over two minutes old, else to the last sync's LSN once it
// is far enough past the tail.
int64_t syncTailTarget(const HiResTime& now, const HiResTime& logStamp, int64_t lastSyncLSN,
                       int64_t tail, int64_t logSize);
// The error that a failed sync broadcast gives: the first node's error, 5
// when no node gave one.
Errno syncReplyError(const VrcReply* replies, int n);
