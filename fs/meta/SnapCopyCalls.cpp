// The daemon's copy-on-write call on a cached file (alone, so that a test
// program can put its own in place): the file's blocks start..end (end -1:
// to the end of the file), copied (move 0) or handed over (move 1).
#include "fs/cache/FileCacheCalls.h"
#include "fs/cache/KernelRequests.h"
#include "fs/cache/OpenFile.h"

namespace {
constexpr int64_t WholeFileEnd = 0x7FFFFFFFFFFFFFFF;
}

Errno KVLCopyDataOnWrite(OpenFile* ofP, int move, int64_t start, int64_t end)
{
  return KVLCopyDataOnWrite(ofP->sgP, ofP->fileUID(), move, start,
                            end < 0 ? WholeFileEnd : end);
}
