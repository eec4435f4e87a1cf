// What the block cache's lists ask of the prefetch and write-behind
// workers and of the per-mount file system, which are not built yet.
// Interim (weak) until then: each says what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenInstance;
class FileSystem;

// Wakes one prefetch worker for the write-behind list (the prefetch-list
// mutex is held).  Interim: nothing (no workers run yet).
void wakePrefetchWorkerM();
// Lets the instance's prefetch run again after it lost a buffer.  Interim:
// nothing.
void rescheduleInstanceM(OpenInstance* oiP);
// Changes the file system's count of buffers owned by its instances.
// Interim: nothing (the count is the per-mount object's).
void addTotalBuffersInUse(FileSystem* fsP, int delta);
// The prefetch budget's part in a fetch through an open instance (the
// prefetch-list mutex held):
class BufferDesc;
// gives the buffers of inactive instances back (interim: nothing);
void stealFromInactiveInstancesM(FileSystem* fsP);
// the instance's buffer limit, min(target, could use) (interim: 0, no
// limit known, so a fetch never waits);
int instanceBufferLimitM(OpenInstance* oiP);
// whether its strategy reads block-up or block-down (interim: false);
bool instanceReadsWholeBlocksM(OpenInstance* oiP);
// makes an instance ineligible at the end of the file eligible again when
// the file grew past the block (interim: nothing);
void reexamineEofIneligibleM(OpenInstance* oiP, int64_t dataBlockNum);
// the same for one ineligible at a hole that the fetched block now fills
// (interim: nothing);
void reexamineHoleIneligibleM(OpenInstance* oiP, BufferDesc* bdP);
// a failed fetch releases the instance's buffers and deactivates it
// (interim: nothing).
void abandonInstanceM(OpenInstance* oiP);
// A prefetch: whether its cursor version is stale or its position already
// passed (interim: false); the instance made ineligible at the end of the
// file or at a hole, as its strategy allows (interim: nothing); the
// direction flag of its byte-range lock (interim: 0).
bool prefetchIsStaleM(OpenInstance* oiP, int accVersion);
bool prefetchInPastM(OpenInstance* oiP, int64_t fileOffset);
void prefetchAtEofM(OpenInstance* oiP, int64_t fileSize, int64_t lastBlock);
void prefetchAtHoleM(OpenInstance* oiP, int64_t fileOffset, int64_t block);
int prefetchBRLFlagM(OpenInstance* oiP);
