// The daemon heap: a checking heap over malloc and free that the daemon
// puts behind the global new and delete (NewDelete.cpp, linked by the
// daemon only).  Every block carries a header and a trailer with magic
// numbers, new memory is filled with 0xBB and freed memory with 0xDD, and
// every live block is on the permanent or the transient list, so that a
// console test can validate all blocks and list those allocated since the
// last "setperm".
#pragma once

#include <cstddef>

#include "pagemgr/MemBlock.h"

struct NewDebugLists {
  AllocListHead permHdr;    // blocks marked permanent
  AllocListHead transHdr;   // blocks allocated since; new ones go in front
};
extern NewDebugLists NewDebug;

// The bodies of the replaced operators.
void* newDebugAlloc(size_t n);
void newDebugFree(void* p);

void acquireNewDeleteMutex();
void releaseNewDeleteMutex();

void MarkBlocksPermanent();
void ShowUndeletedBlocks();
void ValidateAllocatedList(AllocListHead* head, int* countP, int* bytesP);

// The rest of the console's test line after "newdebug ".
void TestNewDebug(const char* text);

// Renders memory from address + offset for length bytes in 16-byte lines;
// each line is one text trace record of the class "malloc".
void TraceMemory(const char* label, const void* address, long offset, int length);
// One such line: "%s at 0x%lX: %08X %08X %08X %08X :%s:\n".
void formatMemoryLine(char* out, size_t size, const char* label,
                      const unsigned char* line);
