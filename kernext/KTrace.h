// Trace points of the module.  A point tests its class's level byte and,
// only when the level is above the point's level, builds its record out of
// line and hands it to the trace driver; it changes nothing around it.
#pragma once

#include "platform/host/Cxi.h"

// Trace classes used by the module core (the daemon's class numbers).
enum KTraceClass {
  TRACE_CLEANUP = 4,
  TRACE_ERRLOG = 11,
  TRACE_MB = 21,
  TRACE_FS = 12,
  TRACE_MALLOC = 20,
  TRACE_MUTEX = 25,
  TRACE_SHARED = 45,
  TRACE_VNODE = 38,
  TRACE_SMB = 48,
};

constexpr int TRACE_NOSTR = 250;  // string position: no text

#define KTRACE_ON(cls, lvl) __builtin_expect(TraceFlagsP[(cls)] > (lvl), 0)

// A record of words: KTRACE(class, level, hook, n, words...).
#define KTRACE(cls, lvl, hook, n, ...)                                  \
  do {                                                                  \
    if (KTRACE_ON(cls, lvl))                                            \
      [&]() __attribute__((noinline, cold)) {                           \
        _STrace((hook), (n), TRACE_NOSTR, ##__VA_ARGS__);               \
      }();                                                              \
  } while (0)

// A record of words with one text after pos words.
#define KTRACE_STR(cls, lvl, hook, n, pos, ...)                         \
  do {                                                                  \
    if (KTRACE_ON(cls, lvl))                                            \
      [&]() __attribute__((noinline, cold)) {                           \
        _STrace((hook), (n), (pos), ##__VA_ARGS__);                     \
      }();                                                              \
  } while (0)

// Hook ids of the module core (group 0x3090), in source order.
enum KTraceHook : uint32_t {
  TRC_PHASE_STEP = 0x30905001,        // phase, step
  TRC_REGISTER_DAEMON = 0x30905002,
  TRC_SESSION_ID = 0x30905003,
  TRC_LOCAL_SGID = 0x30905004,
  TRC_UNMOUNTED = 0x30905005,
  TRC_SHARED_MEMORY = 0x30905006,     // call, result, step
  TRC_LOCK_ACQUIRE = 0x30905007,
  TRC_LOCK_ACQUIRED = 0x30905008,
  TRC_LOCK_RELEASE = 0x30905009,
  TRC_SWAPD_SIGNAL = 0x3090500A,
  TRC_SWAPD_STOP = 0x3090500B,
  TRC_POOL_BUCKET = 0x3090500C,
  TRC_POOL_CHECK = 0x3090500D,
  TRC_DAEMON_DEATH = 0x3090500E,
  TRC_SEGMENT = 0x3090500F,
  TRC_PHASE1_STEP = 0x30905010,       // + step 1-3: parts of phase 1 started
  TRC_PHASE2_STEP = 0x30905014,       // + step 3-1: parts of phase 2 stopped
  TRC_ASSERT_EXPR = 0x30905020,       // line
  TRC_KERNEL_REQUEST = 0x30905021,    // type, step, result
  TRC_MOUNT = 0x30905040,             // mount id, read-only, device
  TRC_MOUNT_DONE = 0x30905041,        // mount id, local id, flags, result
  TRC_STATFS = 0x30905042,            // local id, result
  TRC_SYNCFS = 0x30905043,            // local id, visited, request sent
  TRC_UNMOUNT = 0x30905044,           // mount id, force, flags, result
  TRC_FINISH_UNMOUNT = 0x30905045,    // mount id, flags
  TRC_RL_SLEEPER = 0x30905060,        // index, queue, state, node, sequence, result
  TRC_RL_SLEEPER_LOCK = 0x30905061,   // type, start, length, pid, owner
  TRC_RL_SLEEPER_STATE = 0x30905062,  // index, names of the state bits
};
