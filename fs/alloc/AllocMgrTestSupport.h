// The file-system manager of the allocation tests, at the RPC level: every
// report that a map sends goes here in one piece.  It is refused with an
// error, served by a manager object of the test (the node serving itself),
// or answered with a canned reply that offers one region or none.
#pragma once

#include <cstdint>
#include <vector>

#include "classes/basic/Errno.h"
#include "fs/alloc/AllocMgrMsg.h"

struct AlmTestManager {
  int calls = 0;
  std::vector<uint8_t> lastRequest;
  Errno refuse = E_OK;                  // answer every report with this error
  AllocMgrServer* serverP = nullptr;    // when set, it serves the reports
  int32_t sender = 0;                   // the reporter as the manager sees it
  int32_t managerNode = 0;              // the node that answers
  int offerRegion = -1;                 // the canned reply's offer, -1 none

  int32_t requestWord(int off) const { return llmsg::ld32(lastRequest.data(), off); }
};
extern AlmTestManager almTestManager;
