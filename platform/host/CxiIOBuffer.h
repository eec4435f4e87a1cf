// The layer's access of the module to a buffer's I/O buffer: attaching it to
// a thread and mapping its bytes.  The page pool is mapped at one address in
// every process, so a mapping is the buffer's own address; the layer counts
// attachments so that a caller can tell nothing was left attached.
#pragma once

#include <cstdint>
#include <cstring>

struct cxiIOBuffer_t;

struct cxiIOBufferAttachment_t {
  cxiIOBuffer_t* iobP;   // null while detached
};
// The state of a mapping of a buffer's bytes.
struct cxiMapState_t {
  char* addr;
  int len;
};

void cxiAttachIOBuffer(cxiIOBuffer_t* iob, cxiIOBufferAttachment_t* attachP);
void cxiDetachIOBuffer(cxiIOBuffer_t* iob, cxiIOBufferAttachment_t* attachP);
// Copies len bytes at offset of the buffer into buf: 0, or 22 out of range.
int cxiKXfer(cxiIOBuffer_t* iob, int offset, int len, void* buf);
// Maps [offset, offset + len) of the buffer read-only: 0, or 22 out of range.
int cxiMapContiguousRO(cxiIOBuffer_t* iob, const cxiIOBufferAttachment_t* attachP, int offset,
                       int len, cxiMapState_t* mapP);
void cxiUnmapContiguousRO(cxiIOBuffer_t* iob, cxiMapState_t* mapP);
// Attachments not yet detached, over all buffers.
int cxiAttachedIOBuffers();
// Zeroes kernel memory.
inline void cxiKZero(void* p, int len) { std::memset(p, 0, (size_t)len); }
