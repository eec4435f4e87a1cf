// The file flush's data step (FileMetadata::flushFile's write of the data
// buffers) over the buffer cache's flush of a range; apart, so that programs
// that give their own data step do not bring this one in.
#include <cstdint>

#include "fs/cache/OpenFile.h"

// The file flush's data step: the flush's flags go to the buffer cache's
// write of the range unchanged.
Errno flushAllBuffers(OpenFile* ofP, int flags, int64_t start, int64_t end)
{
  // A file whose block geometry was never set up has no data buffers.
  if (ofP->metadata.dataBytesPerFileBlock <= 0)
    return E_OK;
  return ofP->flushAllBuffers(flags, ByteRange{uint64_t(start), uint64_t(end)}, nullptr, nullptr, nullptr);
}
