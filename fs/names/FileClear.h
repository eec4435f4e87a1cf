// Clearing and preallocating byte ranges of a file (FileClear.cpp): the
// kernel's clear and preallocation requests and the forwarded clear of the
// metanode.  FSOperation::clearFile, preAllocFile and mevClearPhantom are
// declared with the operation context.
#pragma once

#include "classes/basic/Errno.h"

class FSOperation;
class OpenFile;
class OpenInstance;

// Phantom blocks exist from this format version on; below it a
// preallocation answers E_NO_PHANTOM_BLOCKS (the system's ENOSYS).
constexpr int PHANTOM_BLOCKS_FORMAT_VERSION = 7;
constexpr Errno E_NO_PHANTOM_BLOCKS = (Errno)38;
// The file lock flags of a preallocation (byte-range intent 2).
constexpr int LT_PREALLOC_FLAGS = 0x2001000;

// A range [start, start + length) that is not negative and does not pass
// the largest offset.
bool clearRangeIsValid(long long start, long long length);

// The range reads zeros afterwards; the caller holds the file in xw.  310:
// the range went into the newest snapshot and every lock is given up, call
// again with noCopy.
Errno KVLClear(FSOperation* op, OpenInstance* oiP, int flags, long long start, long long length,
               unsigned int noCopy);
// Every block of the range without an address gets a phantom block; the
// size reaches the end of the range.
Errno KVLPreAlloc(OpenInstance* oiP, int flags, long long start, long long length);
// Whether the file is memory-mapped on any node (*mapped).
Errno KVLIsFileMapped(OpenFile* ofP, unsigned int* mapped);
