// Interim command-service entry points (see the header).
#include "cfgmgr/CmdService.h"

#include <cstdlib>

void HandleCmdMsg(void* request)
{
  std::free(request);
}

void CmdNoCortn(void* request) {}
