// The shared segment in this process: its address and validity, and the
// placement of the storage pools' memory.
#include "tasking/SharedSeg.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/Assert.h"

SharedSeg* SharedSegmentBase = nullptr;
int SharedSegmentValid = 0;

// Any address above the lower bound that leaves room for the page pool.
const uintptr_t PagePoolUpperBound = 0x80000000;

static const long TmMapStep = 0x4000000;   // 64 MB

// Maps [addr, addr + len) as private memory at exactly addr, in steps.
static Errno mapPrivateRange(uintptr_t addr, long len)
{
  for (long done = 0; done < len; done += TmMapStep) {
    long step = len - done < TmMapStep ? len - done : TmMapStep;
    void* want = reinterpret_cast<void*>(addr + done);
    void* got = mmap(want, step, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
      int err = errno;
      std::fprintf(stderr,
                   "Cannot map the token-manager pool at 0x%lX: %s\n",
                   (unsigned long)want, std::strerror(err));
      if (done > 0)
        munmap(reinterpret_cast<void*>(addr), done);
      return err == EEXIST ? E_EXIST : E_NOMEM;
    }
    // Kernels without MAP_FIXED_NOREPLACE treat it as a hint.
    ASSERT(got == want);
  }
  return E_OK;
}

Errno LayoutStoragePools(SharedSeg* seg, uintptr_t* poolLowP,
                         uintptr_t* poolHighP, int available,
                         int* region2StartP, int* region2LengthP,
                         long contiguousBytes, char** contiguousAddressP,
                         long* contiguousLengthP)
{
  *region2StartP = 0;
  *region2LengthP = available;
  *poolLowP = PagePoolLowerBound;
  ASSERT(PagePoolUpperBound != 0);
  *poolHighP = PagePoolUpperBound;
  *contiguousAddressP = nullptr;
  *contiguousLengthP = 0;
  Errno err = mapPrivateRange(TmPoolRegionAddr, contiguousBytes);
  if (err != E_OK)
    return err;
  *contiguousAddressP = reinterpret_cast<char*>(TmPoolRegionAddr);
  *contiguousLengthP = contiguousBytes;
  return E_OK;
}
