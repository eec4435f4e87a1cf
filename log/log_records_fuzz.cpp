// Fuzz target: a log's records as recovery reads them from disk: the log
// descriptor sector (of the input's length), a data sector's header and the
// record headers behind it.  The first byte picks the record.
#include <cstdlib>
#include <cstring>

#include "classes/basic/FuzzSupport.h"
#include "log/LogFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  bool descriptor = in.take() & 1;
  auto* sector = (unsigned char*)std::malloc(in.size ? in.size : 1);
  std::memcpy(sector, in.data, in.size);
  if (descriptor) {
    LogFileDescriptor d;
    if (d.decode(sector, (int)in.size) == 0)
      fuzzKeep((uint64_t)d.tailLsn + (uint64_t)d.fieldsNeedSwap());   // any LSN, no overflow
  } else if (in.size >= (size_t)LOG_SECTOR_HEADER_SIZE) {
    LogSectorHeader h;
    h.decode(sector);
    // The record headers from the first record's offset to the valid end.
    size_t end = LOG_SECTOR_HEADER_SIZE + (size_t)h.validLen;
    if (end > in.size)
      end = in.size;
    for (size_t off = h.firstRecOffset; off >= (size_t)LOG_SECTOR_HEADER_SIZE &&
                                        off + LOG_RECORD_HEADER_SIZE <= end;
         off += LOG_RECORD_HEADER_SIZE) {
      CompoundLogRecordKind kind;
      LogRecordType type;
      decodeLogRecordHeader(sector + off, &kind, &type);
      fuzzKeep((int)kind + (int)type);
    }
  }
  std::free(sector);
  return 0;
}
