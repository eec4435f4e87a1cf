// Trace record format, shared by the writers and the trace-device reader.
// A record is an 8-byte little-endian header (hook 4, word count 1, string
// position 1, string length 2) followed by its data; at most 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/ByteOrder.h"

namespace TraceFormat {

constexpr size_t HEADER_SIZE = 8;
constexpr size_t MAX_RECORD = 512;
constexpr size_t MAX_DATA = MAX_RECORD - HEADER_SIZE;
constexpr int MAX_WORDS_NO_STRING = 20;
constexpr int MAX_STRING_POS = 19;   // 0-19: a string after that many words
constexpr uint8_t POS_NONE = 250;    // argument words only
constexpr uint8_t POS_INT64 = 251;   // words, then one 64-bit value
constexpr uint8_t POS_TEXT = 252;    // a text record
constexpr size_t MAX_TEXT = 503;     // characters of a text record

struct Header {
  uint32_t hook = 0;
  uint8_t wordCount = 0;
  uint8_t stringPos = 0;
  uint16_t stringLen = 0;   // with NUL, rounded up to 4; 0 without a string
};

inline void encodeHeader(const Header& h, uint8_t* p)
{
  putLE32(p, h.hook);
  p[4] = h.wordCount;
  p[5] = h.stringPos;
  putLE16(p + 6, h.stringLen);
}

inline Header decodeHeader(const uint8_t* p)
{
  Header h;
  h.hook = getLE32(p);
  h.wordCount = p[4];
  h.stringPos = p[5];
  h.stringLen = getLE16(p + 6);
  return h;
}

// Total record length a header announces: header, words, string, and the
// 64-bit value of position 251.
inline size_t recordLength(const Header& h)
{
  return HEADER_SIZE + 4u * h.wordCount + h.stringLen + (h.stringPos == POS_INT64 ? 8 : 0);
}

// A header is valid when its parts agree and the record fits.
inline bool validHeader(const Header& h)
{
  if (h.stringLen % 4 != 0)
    return false;
  if (h.stringPos <= MAX_STRING_POS) {
    if (h.stringLen == 0 || h.stringPos > h.wordCount)
      return false;
  } else if (h.stringPos == POS_TEXT) {
    if (h.wordCount != 0 || h.stringLen == 0)
      return false;
  } else if (h.stringLen != 0) {
    return false;
  }
  return recordLength(h) <= MAX_RECORD;
}

}  // namespace TraceFormat
