// Interim command-service entry points (see the header).
#include "cfgmgr/CmdService.h"

#include <cstdlib>

void HandleCmdMsg(void* request)
{
  std::free(request);
}

void CmdNoCortn(void* request) {}

int eprintf(int socket, int set, int number, const char* format, ...)
{
  return 0;
}
