// Interim fault injection of the storage pools (see PoolTrigger.h).
#include "pagemgr/PoolTrigger.h"

TriggerPoint* newPoolTrigger(const char* name, const char* description)
{
  return nullptr;
}

bool nomemErrorFires(TriggerPoint* tp)
{
  return false;
}
