// Interim block access of the directory operations (see fs/DirOps.h): weak,
// so that the block cache replaces them.
#include "fs/DirOps.h"

// Answers the directory code's block calls with nothing behind them: requests for a block, an
// address or a log target fail with E_NOSYS and leave their output arguments unwritten, so a
// caller must test the result before using them. The calls without a result do nothing.
__attribute__((weak)) Errno dirAcquireBlock(FSOperation*, int64_t, unsigned, Buffer**, char**, int*)
{
  return E_NOSYS;
}
__attribute__((weak)) void dirReleaseBlock(FSOperation*, int64_t, unsigned, unsigned) {}
__attribute__((weak)) Errno dirGrowFirstBlock(FSOperation*, int, char**, int*) { return E_NOSYS; }
__attribute__((weak)) void dirFirstBlockGrown(FSOperation*, int) {}
__attribute__((weak)) Errno dirNewBlock(FSOperation*, int64_t, int64_t, unsigned, char**, int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno dirCommitNewBlocks(FSOperation*, int64_t, int64_t) { return E_NOSYS; }
// Succeeds though nothing is committed, so E_OK here is no proof that the address was recorded.
__attribute__((weak)) Errno dirCommitBlockAddr(FSOperation*, int64_t, unsigned) { return E_OK; }
__attribute__((weak)) Errno dirNewBlockAddr(FSOperation*, int64_t) { return E_NOSYS; }
__attribute__((weak)) Errno dirFreeBlock(FSOperation*, int64_t) { return E_NOSYS; }
__attribute__((weak)) void dirMarkDirty(FSOperation*, int64_t) {}
__attribute__((weak)) void dirSetTimes(FSOperation*, unsigned) {}
__attribute__((weak)) void dirPanic(FSOperation*, Errno) {}
__attribute__((weak)) Errno dirLogTarget(FSOperation*, int64_t, RepDiskAddr*, int*, int*,
                                         RepDiskAddr*, LogFile**)
{
  return E_NOSYS;
}
// A plain miss rather than E_NOSYS, so the name reads as absent; the FileUID stays unwritten.
__attribute__((weak)) Errno dirLookupSnapName(FSOperation*, const char*, FileUID*) { return E_NOENT; }
