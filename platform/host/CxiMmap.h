// The layer's side of memory-mapped files as the module sees it: the page
// buffer that a page-in or page-out travels in, the flush of a node's mapped
// pages, and the mapping operations of zelt_ops that the layer calls.
// Mapped pages live in Linux's page cache of the FUSE inode; the host's
// request threads bring their page-ins and page-outs to the module.
#pragma once

#include <cstdint>

#include "platform/host/CxiNode.h"

// One page transfer.  A chain handed over links through b_next and ends
// with null; b_prev links the module's queue.
struct cxibuf_t {
  cxibuf_t* b_next;
  cxibuf_t* b_prev;
  char* b_page;        // the page's bytes in host memory
  cxiNode_t* b_vp;     // the file's node
  void* b_vfsP;        // the module's mount of the node
  void* b_vinfoP;      // the per-open record of the mapping, may be null
  uint32_t b_flags;
  uint32_t b_bcount;   // bytes to transfer
  int32_t b_error;     // Linux error number when B_ERROR is set
  int64_t b_offset;    // the page's file offset
  uint32_t b_resid;    // bytes not transferred (a page-in at the end of the file)
};
constexpr uint32_t B_READ = 0x1, B_ERROR = 0x4, B_DONE = 0x8, B_ASYNC = 0x100,
                   B_STORE = 0x2000, B_PROTECTION = 0x4000, B_PAGE_EOF = 0x10000;

// The buffer is finished; its submitter reads b_error and b_resid.
inline void IoDone(cxibuf_t* b) { b->b_flags |= B_DONE; }
inline int64_t getFilePos(const cxibuf_t* b) { return b->b_offset; }

// The mapped pages of node's bytes first..last: mode 0 starts a write-back,
// 1 writes back what stores dirtied, 2 discards the pages, 3 discards them
// unless the kernel meanwhile brings the node a page transfer (41 then: the
// transfer may wait for what the caller holds).  Linux writes dirty pages
// back as it discards them and as a mapping ends, so only modes 2 and 3
// have a notice to give.  0, 41 or a Linux errno.
int cxiMmapFlush(cxiNode_t* node, int64_t first, int64_t last, int mode);
// The host's flush of one served node's pages (set by the FUSE layer);
// unlessPaging as mode 3.
typedef int (*cxiMmapFlushFn)(void* osVfs, void* osNodeP, int64_t first, int64_t last,
                              int unlessPaging);
void cxiSetMmapFlushFn(cxiMmapFlushFn fn);
// The mappings of an OS inode that the host counted with the module, as
// bits.  Only a mapped inode has pages to flush.
constexpr int MAPPED_READ = 1, MAPPED_WRITE = 2;
int cxiMapped(void* osNodeP);
// The page transfers of an OS inode that the host serves now (the kernel's
// page-ins and write-backs, counted around their call into the module).
void cxiBeginPageTransfer(void* osNodeP);
void cxiEndPageTransfer(void* osNodeP);
int cxiPageTransfers(void* osNodeP);
// A mapping of kind how is counted once: unless the inode has it, count(arg)
// counts it with the module, and its 0 sets the bit.  Its result, or 0.
int cxiCountMapping(void* osNodeP, int how, int (*count)(void* arg), void* arg);
// A close of a regular file begins (before its cxiCountClose): the
// mappings it ends, when no other open of the inode is left or still
// closing, taken from the inode at once; 0 otherwise.
int cxiMappingsAtClose(void* osNodeP);

// The mapping slots of zelt_ops: page transfers (slot 4), the flush lock
// (5, 6), a node's first or further mapping (48) and an unmapping (23).
typedef int (*zeltQueueBufsFunc)(cxibuf_t* chain);
typedef int (*zeltMmapFunc)(void* vfsP, void* nodeP, void* osNodeP, void* credP, void* opP,
                            int isWrite, int newMapping);
typedef int (*zeltUnmapFunc)(void* vfsP, void* nodeP, int flags);
constexpr int ZELT_QUEUE_BUFS = 4, ZELT_MMAP_FLUSH_LOCK = 5, ZELT_MMAP_FLUSH_UNLOCK = 6,
              ZELT_UNMAP = 23, ZELT_MMAP = 48;
constexpr int UNMAP_READ = 0x1000;   // the mapping was counted as a read mapping
