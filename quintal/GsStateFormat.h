// The group state value of KarvGroup: 16 bytes, four big-endian words
// (state, quorum, the setter's daemon version, the lowest version the group
// accepts).  In memory the words are plain numbers; they are encoded and
// decoded here whenever they pass through the group-services library.
#pragma once

#include <cstdint>

#include "classes/vrcomm/VrcFormat.h"


enum GsStateValue : int32_t {
  INITIAL = 0,
  ACTIVE = 1,
  NO_QUORUM = 2,
  REFRESH = 3,
  SINGLENODE = 4,
  LOCAL_ADAPTER_DOWN = 5,
};

constexpr unsigned GS_STATE_LEN = 16;

struct gs_state {
  int32_t state;
  int32_t quorum;
  int32_t my_version;
  int32_t compat_version;
};

inline void gsPutBE32(unsigned char* p, uint32_t v)
{
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
inline uint32_t gsGetBE32(const unsigned char* p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline void encodeGsState(const gs_state& s, unsigned char out[GS_STATE_LEN])
{
  gsPutBE32(out, (uint32_t)s.state);
  gsPutBE32(out + 4, (uint32_t)s.quorum);
  gsPutBE32(out + 8, (uint32_t)s.my_version);
  gsPutBE32(out + 12, (uint32_t)s.compat_version);
}

inline gs_state decodeGsState(const unsigned char in[GS_STATE_LEN])
{
  return gs_state{(int32_t)gsGetBE32(in), (int32_t)gsGetBE32(in + 4), (int32_t)gsGetBE32(in + 8),
                  (int32_t)gsGetBE32(in + 12)};
}
