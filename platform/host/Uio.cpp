// The layer's copies between an I/O request and kernel memory (CxiUio.h).
#include "platform/host/CxiUio.h"

#include <sched.h>

#include <cstring>

#include "platform/host/Cxi.h"

namespace {

// The current piece with bytes, skipping empty ones; null when none is left.
cxiIovec_t* currentPiece(cxiUio_t* uioP)
{
  // This moves the request's own piece pointer, so a piece that consume has emptied is stepped
  // over on the next call.
  while (uioP->uio_iovcnt > 0 && uioP->uio_iov->iov_len == 0) {
    uioP->uio_iov++;
    uioP->uio_iovcnt--;
  }
  return uioP->uio_iovcnt > 0 ? uioP->uio_iov : nullptr;
}

void consume(cxiUio_t* uioP, cxiIovec_t* iov, size_t k)
{
  iov->iov_base += k;
  iov->iov_len -= k;
  uioP->uio_offset += (int64_t)k;
  uioP->uio_resid -= (int32_t)k;
}

// CXI_UIO_READ moves bytes from kbuf to ubuf, any other direction the reverse. Only system-space
// requests are copied directly.
int copyPiece(char* kbuf, char* ubuf, size_t k, int direction, bool sysSpace)
{
  if (sysSpace) {
    if (direction == CXI_UIO_READ)
      std::memcpy(ubuf, kbuf, k);
    else
      std::memcpy(kbuf, ubuf, k);
    return 0;
  }
  return direction == CXI_UIO_READ ? cxiCopyOut(kbuf, ubuf, k) : cxiCopyIn(ubuf, kbuf, k);
}

}  // namespace

// On error 14 the pieces already copied stay consumed, so uio_resid and uio_offset show how far
// the transfer got.
int cxiUXfer(char* kbuf, int n, int direction, cxiUio_t* uioP)
{
  bool sysSpace = (uioP->uio_segflg & 0xFF) == UIO_SYSSPACE;
  while (n > 0) {
    cxiIovec_t* iov = currentPiece(uioP);
    if (iov == nullptr)
      return 14;
    // With n 100 and pieces of 60 and 80 bytes, this copies 60, then 40, and leaves 40 in the
    // second piece.
    size_t k = iov->iov_len < (size_t)n ? iov->iov_len : (size_t)n;
    if (copyPiece(kbuf, iov->iov_base, k, direction, sysSpace) != 0)
      return 14;
    consume(uioP, iov, k);
    kbuf += k;
    n -= (int)k;
  }
  return 0;
}

void cxiUioAdvance(cxiUio_t* uioP, int n)
{
  while (n > 0) {
    cxiIovec_t* iov = currentPiece(uioP);
    // Past the last piece, the offset and the remaining count still move by what is left of n.
    if (iov == nullptr) {
      uioP->uio_offset += n;
      uioP->uio_resid -= n;
      return;
    }
    size_t k = iov->iov_len < (size_t)n ? iov->iov_len : (size_t)n;
    consume(uioP, iov, k);
    n -= (int)k;
  }
}

void cxiYield()
{
  sched_yield();
}
