// The kernel's per-open record: paired both ways with the daemon's open
// instance of the file, it holds what only the kernel touches while the file
// is open.  The requests about one open reach the daemon through its oiP.
#pragma once

#include <cstdint>

#include "platform/host/Cxi.h"

class OpenInstance;

struct KARVVInfo {
  uint8_t viInUse;
  uint8_t disconnected;
  uint8_t viIsNFS;
  uint8_t rwPageDone;
  int32_t word;
  int32_t openMountIndex;
  OpenInstance* oiP;           // -1 once disconnected
  cxiBlockingMutex_t vinfoMutex;
  KARVVInfo* vinfoNext;
  int32_t writeState[5];
  int32_t nActiveSyncWriters;
  int32_t nWaitingSyncWriters;
  cxiWaitEvent_t vinfoEvent;
};
