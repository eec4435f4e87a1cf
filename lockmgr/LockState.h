// The 64-bit local lock word of a lock object: 9-bit holder counts of the
// shared modes, one bit per semi-exclusive mode and the acquire-pending bit.
// Daemon and kernel threads change it in place under the cached object's
// mutex, adding and subtracting ls_update_table entries and testing the
// conflict masks; this header and LockState.cpp are built into both.
#pragma once

#include <cstdint>

//   bits  0-8  rs holders      bits 32-40  wo holders      bit 59 ww
//   bits  9-17 wf holders      bits 41-49  ro holders      bit 60 wa
//   bits 18-26 rf holders                                  bit 61 xw
//                                                          bit 62 lx
//   bit 63 lsAcqPend: a thread of this node acquires or upgrades the token.
// The top bit of each count (value 256) is its overflow guard: it is part
// of the mode's own ConflictMask, so the 257th holder waits.
constexpr uint64_t lsAcqPend = 0x8000000000000000ull;
constexpr uint64_t lsLxLock = 0x4000000000000000ull;
constexpr uint64_t lsXwLock = 0x2000000000000000ull;
constexpr uint64_t lsWaLock = 0x1000000000000000ull;
constexpr uint64_t lsWwLock = 0x0800000000000000ull;

inline constexpr uint64_t ls_update_table[10] = {
  0x0000000000000000ull,   // nl
  0x0000020000000000ull,   // ro
  0x0000000100000000ull,   // wo
  0x0000000000040000ull,   // rf
  0x0000000000000200ull,   // wf
  0x0800000000000000ull,   // ww
  0x1000000000000000ull,   // wa
  0x0000000000000001ull,   // rs
  0x2000000000000000ull,   // xw
  0x4000000000000000ull,   // lx
};

// A request for mode m waits while (state - own mode | reservation) &
// ConflictMask[m] is non-zero.  NoOverflow lacks the guard bits: it tells a
// real conflict from a full count.
inline constexpr uint64_t ConflictMask[10] = {
  0x0000000000000000ull, 0x6002000000000000ull, 0x65000100000001FFull,
  0x70C000000403FE00ull, 0x7D40000007FE01FFull, 0x7CC000000003FE00ull,
  0x7DC0000007FFFFFFull, 0x73C001FF0003FF00ull, 0x7FC3FFFF07FFFFFFull,
  0x7FC3FFFF07FFFFFFull,
};
inline constexpr uint64_t ConflictMaskNoOverflow[10] = {
  0x0000000000000000ull, 0x6000000000000000ull, 0x65000000000001FFull,
  0x70C000000003FE00ull, 0x7D40000007FC01FFull, 0x7CC000000003FE00ull,
  0x7DC0000007FFFFFFull, 0x73C001FF0003FE00ull, 0x7FC3FFFF07FFFFFFull,
  0x7FC3FFFF07FFFFFFull,
};

// The holder-count field of a counted mode (ro, wo, rf, wf, rs): its value
// in the word, guard bit included; 0 for other modes.
int lsHolderCount(uint64_t state, int mode);
// The mode m is held at least once in the word.
bool lsModeHeld(uint64_t state, int mode);

// Lock flags (16 bits in each lock object).
constexpr uint16_t lfDaemonWriter = 0x0001;       // "dmn"
constexpr uint16_t lfRevokePending = 0x0002;      // "rvk"
constexpr uint16_t lfRevokeProcessing = 0x0004;   // "pro"
constexpr uint16_t lfOwnDowngrade = 0x0008;       // "frv"

// Text forms for dumps: buf needs 128 bytes; both return buf.
char* lockStateToString(unsigned long long state, char* buf);
char* lockFlagsToString(unsigned int flags, char* buf);
