// Log record fields (see LogFields.h).
#include "log/LogFields.h"

#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "log/LogFormat.h"
#include "logger/Assert.h"

namespace {

// Export area of an r field: the count and two copies.
constexpr int REP_EXPORT_MAX = EXPORT_COUNT_SIZE + MAX_DISKADDR_REPLICAS * DISKADDR48_SIZE;

// Writes one field and returns its length in the record, pad byte included. The argument list is
// passed by reference so that the next call goes on with the following argument.
int putField(void* sink, LogFieldPutFn put, char c, va_list& ap)
{
  switch (c) {
    case '2': {
      // A short passed through variable arguments arrives as an int, so it must be fetched as one
      // and then narrowed.
      int16_t v = (int16_t)va_arg(ap, int);
      put(sink, &v, sizeof v);
      return sizeof v;
    }
    case '4':
    case 'g': {
      int32_t v = va_arg(ap, int);
      put(sink, &v, sizeof v);
      return sizeof v;
    }
    case '8': {
      int64_t v = va_arg(ap, long long);
      put(sink, &v, sizeof v);
      return sizeof v;
    }
    case 'd':
      put(sink, va_arg(ap, const void*), DISKADDR48_SIZE);
      return DISKADDR48_SIZE;
    case 'i':
      put(sink, va_arg(ap, const void*), LOG_INODE_FIELD_SIZE);
      return LOG_INODE_FIELD_SIZE;
    case 'r': {
      char area[REP_EXPORT_MAX];
      // Only the bytes in use are written: 2 for a null or broken address, 8 for one copy, 14 for
      // two.
      int n = va_arg(ap, const RepDiskAddr*)->exportDA(area, sizeof area, DISKADDR48_SIZE);
      put(sink, area, n);
      return n;
    }
    case 'v': {
      int len = va_arg(ap, int);
      const void* data = va_arg(ap, const void*);
      // The reader takes this length as a signed 16-bit value, so a length above 32767 would come
      // back negative and be refused.
      uint16_t l = (uint16_t)len;
      put(sink, &l, sizeof l);
      put(sink, data, len);
      // The pad byte is not significant: written as zero rather than read
      // from behind the caller's data.
      static const char pad = 0;
      if (len & 1)
        put(sink, &pad, 1);
      return LOG_VARLEN_FIELD_SIZE + len + (len & 1);
    }
    default:
      ASSERT_FAIL("!\"Unrecognized LogRecordFormat\"");
      return 0;
  }
}

// Reads an integer field of type T.
template <typename T, typename D>
Errno getInt(void* reader, unsigned* eofP, RepDiskAddr::ReadFn read, int swap, D* dest)
{
  T v;
  Errno rc = read(reader, eofP, sizeof v, &v);
  // At the end of the log the read returns E_OK without filling v, so the caller's variable is set
  // only when eof is clear.
  if (rc == E_OK && !*eofP)
    *dest = swapIf(v, swap);
  return rc;
}

// Adds each field's length to *recLenP, which the check on v lengths needs. Swapping affects 2, 4,
// 8, the count of r and the length of v; the other bytes are delivered as stored.
Errno getField(void* reader, unsigned* eofP, RepDiskAddr::ReadFn read, int swap, char c,
               va_list& ap, int* recLenP)
{
  switch (c) {
    case '2':
      *recLenP += 2;
      return getInt<int16_t>(reader, eofP, read, swap, va_arg(ap, int16_t*));
    case '4':
      *recLenP += 4;
      return getInt<int32_t>(reader, eofP, read, swap, va_arg(ap, int32_t*));
    case '8':
      *recLenP += 8;
      return getInt<int64_t>(reader, eofP, read, swap, va_arg(ap, int64_t*));
    case 'g':
      *recLenP += LOG_GENNUM_FIELD_SIZE;
      return read(reader, eofP, LOG_GENNUM_FIELD_SIZE, va_arg(ap, void*));
    case 'd':
      *recLenP += DISKADDR48_SIZE;
      return read(reader, eofP, DISKADDR48_SIZE, va_arg(ap, void*));
    case 'i':
      *recLenP += LOG_INODE_FIELD_SIZE;
      return read(reader, eofP, LOG_INODE_FIELD_SIZE, va_arg(ap, void*));
    case 'r': {
      int n = 0;
      Errno rc = va_arg(ap, RepDiskAddr*)->importDA(reader, eofP, read, &n, DISKADDR48_SIZE, swap);
      *recLenP += n;
      return rc;
    }
    case 'v': {
      int* lenP = va_arg(ap, int*);
      void* data = va_arg(ap, void*);
      int16_t l = 0;
      Errno rc = getInt<int16_t>(reader, eofP, read, swap, &l);
      if (rc != E_OK || *eofP)
        return rc;
      *lenP = l;   // sign-extended
      *recLenP += LOG_VARLEN_FIELD_SIZE;
      // A damaged length must not run past what a record can carry: the
      // caller's buffer is sized for that.
      if (l < 0 || *recLenP + l > MAX_LOG_RECORD_BYTES)
        return E_VALIDATE;
      *recLenP += l + (l & 1);
      // Asks for l bytes only. Consuming the pad byte after an odd count is the read function's
      // duty, and *recLenP already includes it.
      return read(reader, eofP, l, data);
    }
    default:
      ASSERT_FAIL("!\"Unrecognized LogRecordFormat\"");
      return E_INVAL;
  }
}

}  // namespace

int logFieldMaxLen(char c)
{
  switch (c) {
    case '2':
      return 2;
    case '4':
    case 'g':
      return 4;
    case '8':
      return 8;
    case 'd':
      return DISKADDR48_SIZE;
    case 'i':
      return LOG_INODE_FIELD_SIZE;
    case 'r':
      return REP_EXPORT_MAX;
    case 'v':
      // Counts just the length bytes, because the data has no fixed maximum here.
      return LOG_VARLEN_FIELD_SIZE;
    default:
      return -1;
  }
}

int putLogFields(void* sink, LogFieldPutFn put, const char* fmtP, va_list ap)
{
  va_list args;
  // The copy leaves the caller's list where it was. It is also needed for the call below: where
  // va_list is an array type, the parameter has decayed to a pointer and could not bind to a
  // va_list reference.
  va_copy(args, ap);
  int n = 0;
  for (const char* f = fmtP; *f; f++)
    n += putField(sink, put, *f, args);
  va_end(args);
  return n;
}

// Reaching the end of the log stops the loop with E_OK, so the fields are complete only if *eofP
// is still clear. After an error or an early end, the fields already read keep their new values.
Errno getLogFields(void* reader, unsigned* eofP, RepDiskAddr::ReadFn read, int swap,
                   const char* fmtP, va_list ap)
{
  va_list args;
  va_copy(args, ap);
  int recLen = 0;
  Errno rc = E_OK;
  for (const char* f = fmtP; *f && rc == E_OK && !*eofP; f++) {
    rc = getField(reader, eofP, read, swap, *f, args, &recLen);
    // Single fields may each be acceptable and still add up to more than a record can hold, so the
    // running total is checked after every one.
    if (rc == E_OK && recLen > MAX_LOG_RECORD_BYTES)
      rc = E_VALIDATE;
  }
  va_end(args);
  return rc;
}
