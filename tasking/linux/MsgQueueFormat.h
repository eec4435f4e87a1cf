// The bytes of a queue message as System V carries them: the platform's
// long message type word, then the 8-byte header (type, subtype, pid as 16
// bits and session as 32 bits, little-endian), then at most 256 payload
// bytes.  The type word holds the header's first 32-bit word, which is
// positive because the type is never 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "tasking/linux/MsgQueue.h"

struct MsgQueueWire {
  long mtype;
  unsigned char text[MSG_MAX_SIZE];
};

inline long msgTypeWord(const MessageHeader& h)
{
  return (long)((uint32_t)h.type | (uint32_t)h.subtype << 8 | (uint32_t)h.pid << 16);
}

inline void encodeMessageHeader(const MessageHeader& h, unsigned char* p)
{
  p[0] = h.type;
  p[1] = h.subtype;
  p[2] = (unsigned char)(h.pid & 0xFF);
  p[3] = (unsigned char)(h.pid >> 8);
  for (int i = 0; i < 4; i++)
    p[4 + i] = (unsigned char)(h.session >> (8 * i));
}

// Decodes the first `have` bytes of a header; missing bytes read as 0.
inline MessageHeader decodeMessageHeader(const unsigned char* p, int have)
{
  unsigned char b[MSG_HEADER_SIZE] = {};
  std::memcpy(b, p, have < MSG_HEADER_SIZE ? (have > 0 ? have : 0) : MSG_HEADER_SIZE);
  MessageHeader h;
  h.type = b[0];
  h.subtype = b[1];
  h.pid = (uint16_t)(b[2] | b[3] << 8);
  h.session = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 |
              (uint32_t)b[7] << 24;
  return h;
}
