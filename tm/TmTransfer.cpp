// Phases 2 and 5 of token recovery: this node makes the given node its
// domain's token server and sends it the state of every token it holds,
// in batches of multi-tell entries.
#include <cstring>

#include "logger/Assert.h"
#include "tm/TmRecovery.h"
#include "tm/TokenClass.h"

Errno TokenClass::STM_Transfer(const int* nodes, int n)
{
  ASSERT(n == 1);
  ASSERT(nodes[0] != -1);
  tcLock();
  if (tcRecoveryState == tcDisabled) {
    tcUnlock();
    return -1;
  }
  tcServerChangeCounter++;
  tcRecoveryState = tcInRecovery;
  tcServerNode = (int16_t)nodes[0];
  tcUnlock();
  return 0;
}
