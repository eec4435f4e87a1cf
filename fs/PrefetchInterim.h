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
// The fetch of a kernel request through the requester's open instance
// (the instance's buffer budget, then the prefetch engine), entered with
// the prefetch-list mutex held and left with it released.  Interim: the
// mutex released, 109 (the budget and the engine are not built yet).
class FSOperation;
class BufferDesc;
Errno instanceFetchBufferM(OpenInstance* oiP, int64_t dataBlockNum, int mode, int64_t fileOffset,
                           int nBytes, unsigned isRead, FSOperation* op, BufferDesc** bdPP);
