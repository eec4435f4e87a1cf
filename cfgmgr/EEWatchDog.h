// The hung-thread watchdog: every node scans its threads for waits longer
// than a cut-off and reports the picture to the configuration manager when
// it changes; the configuration manager keeps one report per node with hung
// threads.  Also the 168-byte report as it travels (service 1, message 15).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "classes/basic/NodeAddr.h"

enum HangType : int32_t {
  htWaitCond = 0,
  htWaitMutex = 1,
  htAuxWait = 2,
  htUndefined = 0x7FFFFFFF,
};

constexpr int HTI_WIRE_LEN = 168;
constexpr int HTI_MSG_LEN = 128;

struct HungThreadInfo {
  int32_t node;
  int32_t nHung;
  uint32_t handle;
  int32_t threadName;
  HiResTime waitStart;
  int32_t hangType;
  uint64_t detail;
  char msg[HTI_MSG_LEN];

  // This node, no hung thread, nothing known.
  void blank(int32_t forNode);
  // The same picture: count, thread, wait start, type and detail.
  bool samePicture(const HungThreadInfo& o) const;
  void dump(const char* prefix) const;
};

// The report in the sender's byte order, 168 bytes; decode swaps when the
// sender's order differs, and makes the message a terminated text.
void encodeHungThreadInfo(const HungThreadInfo& h, unsigned char out[HTI_WIRE_LEN]);
Errno decodeHungThreadInfo(const unsigned char* in, int len, bool swap, HungThreadInfo* h);

class EEWatchDog {
 public:
  static Errno classInit();
  static void dump();
  // The stored report of the node, or a blank one for it.
  static void getHungThreadInfo(int32_t node, HungThreadInfo* out);
  static void eeWatchDogThreadBody(void*);
};
