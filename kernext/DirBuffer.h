// A directory block as the kernel reaches it: the pages of a block that
// need not be contiguous in the kernel's address space, the address of one
// of its bytes, and the layer's mapping of a page-pool buffer's pages.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

struct cxiIOBuffer_t;
struct cxiIOBufferAttachment_t;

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

// The layer maps the pages of a buffer attached to the calling thread
// (22 when it is not); the page pool lies at one address in every process
// of this host, so the pages are the buffer's own, in order.
Errno cxiMapDiscontiguousRW(cxiIOBuffer_t* iob, const cxiIOBufferAttachment_t* attachP,
                            cxiDiscontiguousDirectoryBuffer_t* ddbP);
void cxiUnmapDiscontiguousRW(cxiIOBuffer_t* iob, cxiDiscontiguousDirectoryBuffer_t* ddbP);
