// The fields of log records, one per letter of the record type's format,
// packed without alignment and each of even length:
//   2, 4, 8  integers in the writer's byte order
//   g        a GenNum, 4 bytes as stored
//   d        a DiskAddr48, 6 bytes as stored
//   i        the 104-byte fixed part of an on-disk inode, as stored
//   r        a RepDiskAddr in its exported form (count in the writer's order)
//   v        a 16-bit length in the writer's order, the data, a pad byte
//            when the length is odd
// The writer and the reader of the log place and fetch the bytes; these
// routines turn arguments into field bytes and back.
#pragma once

#include <cstdarg>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

constexpr int LOG_INODE_FIELD_SIZE = 104;
constexpr int LOG_GENNUM_FIELD_SIZE = 4;
constexpr int LOG_VARLEN_FIELD_SIZE = 2;

// The largest size of one field of letter c without variable data; -1 for a
// letter that no format may hold.
int logFieldMaxLen(char c);

// Receives nBytes of field bytes in order.
typedef void (*LogFieldPutFn)(void* sink, const void* data, int nBytes);

// Puts the fields of fmtP, taking the appender's arguments: 2, 4 and g an
// int, 8 a long long, d and i a pointer to the bytes, r a RepDiskAddr*, v an
// int length then a pointer.  Returns the bytes put.
int putLogFields(void* sink, LogFieldPutFn put, const char* fmtP, va_list ap);

// Gets the fields of fmtP through a byte reader (its contract: nBytes into
// dest, and after an odd count the pad byte that follows; an error by
// result or by setting *eofP).  swap nonzero converts the integers, the r
// count and the v length from the other byte order.  Arguments are
// pointers: 2 int16_t*, 4 int32_t*, 8 int64_t*, g, d and i the bytes'
// destination, r RepDiskAddr*, v int* for the length then the data buffer.
// Stops at the end of the log (*eofP set, result 0) or at the first error;
// 214 for a bad r count, a negative v length or fields beyond 18432 bytes.
Errno getLogFields(void* reader, unsigned* eofP, RepDiskAddr::ReadFn read, int swap,
                   const char* fmtP, va_list ap);
