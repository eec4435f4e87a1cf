// Interim command-service entry points (see the header); weak, so that the
// command service replaces them.
#include "cfgmgr/CmdService.h"

#include <cstdlib>

__attribute__((weak)) void HandleCmdMsg(void* request)
{
  std::free(request);
}

__attribute__((weak)) void CmdNoCortn(void* request) {}
