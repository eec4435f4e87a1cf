// What the block cache's lists and fetches ask of the prefetch budget
// (PrefetchBudget.cpp, in the daemon and the kernel module) and of the
// workers (PrefetchWorkers.cpp, daemon only).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenInstance;
class FileSystem;

// Wakes one prefetch worker for the write-behind list (the prefetch-list
// mutex is held).
void wakePrefetchWorkerM();
// Lets the instance's prefetch run again after it lost a buffer.
void rescheduleInstanceM(OpenInstance* oiP);
// Changes the file system's count of buffers owned by its instances.
void addTotalBuffersInUse(FileSystem* fsP, int delta);
// The prefetch budget's part in a fetch through an open instance (the
// prefetch-list mutex held):
class BufferDesc;
// gives the buffers of inactive instances back;
void stealFromInactiveInstancesM(FileSystem* fsP);
// the instance's buffer limit, min(target, could use);
int instanceBufferLimitM(OpenInstance* oiP);
// whether its strategy reads block-up or block-down;
bool instanceReadsWholeBlocksM(OpenInstance* oiP);
// makes an instance ineligible at the end of the file eligible again when
// the file grew past the block;
void reexamineEofIneligibleM(OpenInstance* oiP, int64_t dataBlockNum);
// the same for one ineligible at a hole that the fetched block now fills;
void reexamineHoleIneligibleM(OpenInstance* oiP, BufferDesc* bdP);
// a failed fetch releases the instance's buffers and deactivates it.
void abandonInstanceM(OpenInstance* oiP);
// A prefetch: whether its cursor version is stale or its position already
// passed; the instance made ineligible at the end of the file or at a hole,
// as its strategy allows; the direction flag of its byte-range lock.
bool prefetchIsStaleM(OpenInstance* oiP, int accVersion);
bool prefetchInPastM(OpenInstance* oiP, int64_t fileOffset);
void prefetchAtEofM(OpenInstance* oiP, int64_t fileSize, int64_t lastBlock);
void prefetchAtHoleM(OpenInstance* oiP, int64_t fileOffset, int64_t block);
int prefetchBRLFlagM(OpenInstance* oiP);
