// File-system error records (see FSError.h): the packing of the sense data
// and the error-log entry.  The kernel module builds this file too: there
// LOGSPECIFIC and logGetTag are the module's, which hand the entry to the
// daemon by mailbox (kernext/KernelErrorLog.cpp).
#include "fs/ll/FSError.h"

#include <cstring>

#include "diskaddr/DiskAddr.h"
#include "logger/ErrorLog.h"

namespace {

// The free space of the sense data, filled from the front.
struct SensePacker {
  unsigned char* p;
  int left;

  bool put(const void* src, int n)
  {
    if (n > left)
      return false;
    std::memcpy(p, src, n);
    p += n;
    left -= n;
    return true;
  }
  bool putExport(int n)   // n bytes just exported in place; 0 when they did not fit
  {
    p += n;
    left -= n;
    return n != 0;
  }
};

// Packs one field of letter c; false when it does not fit (packing ends).
bool packField(SensePacker& s, char c, va_list& ap)
{
  switch (c) {
    case '2': {
      uint16_t v = (uint16_t)va_arg(ap, int);
      return s.put(&v, sizeof v);
    }
    case '4': {
      int32_t v = va_arg(ap, int);
      return s.put(&v, sizeof v);
    }
    case '8': {
      int64_t v = va_arg(ap, long long);
      return s.put(&v, sizeof v);
    }
    case 'd':
      return s.put(va_arg(ap, const DiskAddr48*)->bytes, DISKADDR48_SIZE);
    case 'r':
      return s.putExport(va_arg(ap, const RepDiskAddr*)
                             ->exportDA(reinterpret_cast<char*>(s.p), s.left, DISKADDR48_SIZE));
    case 'f':
      return s.putExport(va_arg(ap, const fsDiskAddr*)
                             ->exportDA(reinterpret_cast<char*>(s.p), s.left, DISKADDR48_SIZE));
    case 'v': {
      const void* data = va_arg(ap, const void*);
      int32_t len = va_arg(ap, int);
      if (!s.put(&len, sizeof len))
        return false;
      int n = len < 0 ? 0 : len < s.left ? len : s.left;
      s.put(data, n);
      return true;
    }
    default:
      return true;   // spaces and anything else take no argument
  }
}

}  // namespace

void packFSErrorSense(unsigned char sense[FSERROR_SENSE_SIZE], FSError code, const char* format,
                      va_list ap)
{
  std::memset(sense, 0, FSERROR_SENSE_SIZE);
  uint16_t c = (uint16_t)code;
  std::memcpy(sense, &c, FSERROR_CODE_SIZE);
  SensePacker s{sense + FSERROR_CODE_SIZE, FSERROR_SENSE_SIZE - FSERROR_CODE_SIZE};
  va_list args;
  va_copy(args, ap);
  for (const char* f = format; *f; f++)
    if (!packField(s, *f, args))
      break;
  va_end(args);
}

void LogFSError(FSError code, const char* volumeName, const char* format, ...)
{
  unsigned char sense[FSERROR_SENSE_SIZE];
  va_list ap;
  va_start(ap, format);
  packFSErrorSense(sense, code, format, ap);
  va_end(ap);
  LOGSPECIFIC(0, KARV_FSSTRUCT, logGetTag(), FSERROR_LOG_FORMAT, (int)code,
              volumeName ? volumeName : NULL_SG_NAME, sense);
}
