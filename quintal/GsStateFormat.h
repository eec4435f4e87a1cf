// The group state value of KarvGroup: 16 bytes, four big-endian words
// (state, quorum, the setter's daemon version, the lowest version the group
// accepts).  In memory the words are plain numbers; they are encoded and
// decoded here whenever they pass through the group-services library.
#pragma once

#include <cstdint>

#include "classes/basic/ByteOrder.h"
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

inline void encodeGsState(const gs_state& s, unsigned char out[GS_STATE_LEN])
{
  putBE32(out, (uint32_t)s.state);
  putBE32(out + 4, (uint32_t)s.quorum);
  putBE32(out + 8, (uint32_t)s.my_version);
  putBE32(out + 12, (uint32_t)s.compat_version);
}

inline gs_state decodeGsState(const unsigned char in[GS_STATE_LEN])
{
  return gs_state{(int32_t)getBE32(in), (int32_t)getBE32(in + 4), (int32_t)getBE32(in + 8),
                  (int32_t)getBE32(in + 12)};
}
