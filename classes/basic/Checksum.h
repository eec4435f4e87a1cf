// The checksum of on-disk metadata records: the 32-bit sum of the record's
// big-endian words except its checksum field, plus 0x5C2BE72D.  The record
// is len / 4 words (bytes of a partial last word do not count); the field is
// the word at byte offset off.  A stored value of NoChecksum marks a record
// laid out before its first real write and is always accepted.
#pragma once

constexpr unsigned int ChecksumSeed = 0x5C2BE72D;
constexpr unsigned int NoChecksum = 66;

unsigned int CalcChecksum(const void* rec, int len, int off);
// The same sum over the words taken in the host's byte order.
unsigned int CalcChecksumNf(const void* rec, int len, int off);
// The same result as CalcChecksum, for callers that try both byte orders.
unsigned int CalcChecksumBs(const void* rec, int len, int off);

// True when the big-endian checksum field of the record holds its checksum
// or NoChecksum.
bool ChecksumIsValid(const void* rec, int len, int off);
