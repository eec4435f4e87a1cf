// The portability layer's attachment of a block's data buffer for copying
// to and from user memory, and its zeroing of kernel memory.  In our host
// the module shares one address space with the segment, so an attachment
// only records where the data lie.
#pragma once

#include <cstring>

#include "bufmgr/Buffer.h"

struct cxiIOBufferAttachment_t {
  char* dataP;
  int dataLen;
};

inline void cxiAttachIOBuffer(const cxiIOBuffer_t* iobP, cxiIOBufferAttachment_t* attachP)
{
  attachP->dataP = iobP->dataAddr;
  attachP->dataLen = iobP->dataLen;
}

inline void cxiKZero(void* p, int len) { std::memset(p, 0, (size_t)len); }
