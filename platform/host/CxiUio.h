// The layer's I/O request of a read or write (cxiUio_t): the caller's
// buffers as a list of pieces, the file offset and the bytes left, and the
// copy between a request and kernel memory that moves the request on.
// Requests of the host's FUSE service carry host memory; those of a
// control-device caller carry the caller's addresses.  Also the yield of
// the write path.
#pragma once

#include <cstddef>
#include <cstdint>

struct cxiIovec_t {
  char* iov_base;
  size_t iov_len;
};

struct cxiUio_t {
  cxiIovec_t* uio_iov;      // the current piece
  int32_t uio_iovcnt;       // pieces from the current one on
  int64_t uio_offset;
  int32_t uio_resid;
  uint16_t uio_segflg;      // low byte: where the buffers are; high byte: I/O kind
};

// Low byte of uio_segflg.
constexpr uint16_t UIO_USERSPACE = 0;   // the calling process's memory
constexpr uint16_t UIO_SYSSPACE = 1;    // memory of the host itself
// The data-management I/O kind of a request (0 ordinary, 4-7 invisible).
inline int uioIoKind(const cxiUio_t* uioP) { return uioP->uio_segflg >> 8; }
inline void uioClearIoKind(cxiUio_t* uioP) { uioP->uio_segflg &= 0xFF; }

// Directions of cxiUXfer.
constexpr int CXI_UIO_READ = 0;    // from kernel memory into the request
constexpr int CXI_UIO_WRITE = 1;   // from the request into kernel memory
// Copies n bytes between kernel memory at kbuf and the request and moves
// the request on by what was copied; 0, or 14 for a bad caller address.
int cxiUXfer(char* kbuf, int n, int direction, cxiUio_t* uioP);
// Moves the request on by n bytes without copying.
void cxiUioAdvance(cxiUio_t* uioP, int n);
// Gives the processor up once (a synchronous writer lets others join it).
void cxiYield();
