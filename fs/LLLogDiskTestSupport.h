// The metadata files' block I/O on the log tests' memory disks, where the
// log, its replay and the files' blocks then all live: for tests of logged
// changes of the metadata files that run as the daemon of a host of their own.
#pragma once

#include <cstring>

#include "bufmgr/Buffer.h"
#include "fs/LLDiskIO.h"
#include "log/LogFile.h"

inline Errno logDiskReadRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int,
                            int off, int, long long, BlockValidator v, void* arg)
{
  if (off == 0)
    return sgReadRepDA(sg, rda, n, buf, v, arg);
  // The log's read fills its buffer from the start: read aside and copy.
  Buffer* b = newBuffer(n * 512, btLLData, 0, nullptr, 0);
  Errno e = sgReadRepDA(sg, rda, n, *b, v, arg);
  if (e == E_OK)
    std::memcpy(buf.getDataAddr() + off, b->getDataAddr(), (size_t)n * 512);
  delete b;
  return e;
}
inline Errno logDiskWriteRep(StripeGroup* sg, const RepDiskAddr& rda, int n, Buffer& buf, int,
                             int off, int, long long)
{
  return sgWriteRepDA(sg, rda, n, buf, off);
}
inline Errno logDiskReadOne(StripeGroup* sg, DiskAddr48 da, int n, Buffer& buf, int)
{
  return sgReadDA(sg, da, n, buf);
}
inline void useLogDisks()
{
  llDiskIO.readRep = logDiskReadRep;
  llDiskIO.writeRep = logDiskWriteRep;
  llDiskIO.readOne = logDiskReadOne;
}
