// A directory block as the kernel reaches it: the pages of a block that
// need not be contiguous in the kernel's address space, and the address of
// one of its bytes.
#pragma once

#include <cstdint>

constexpr int DIR_BUFFER_PAGE = 4096;
constexpr int DIR_BUFFER_MAX_PAGES = 32;   // a block is at most 128 KB

struct cxiDiscontiguousDirectoryBuffer_t {
  int mappedLen;
  char* pageAddrs[DIR_BUFFER_MAX_PAGES];
  uintptr_t pageHandles[DIR_BUFFER_MAX_PAGES];   // 0 for a contiguous buffer
};

// Describes a contiguous buffer (page-aligned, or within one page) as a
// discontiguous one.
void MapContiguousBuffer(char* buffer, int length, cxiDiscontiguousDirectoryBuffer_t* out);
char* OffsetToPtr(const cxiDiscontiguousDirectoryBuffer_t* ddbP, int offset);
