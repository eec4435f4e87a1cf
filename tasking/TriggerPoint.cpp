// Interim trigger-point arming: records the request (see the header).
#include "tasking/TriggerPoint.h"

#include <cstring>

TriggerArmRecord TriggerArmed[TRIGGER_ARM_RECORDS];
int TriggerArmedCount;

void TriggerPoint::arm(const char* name, int count)
{
  if (TriggerArmedCount >= TRIGGER_ARM_RECORDS)
    return;
  TriggerArmRecord& r = TriggerArmed[TriggerArmedCount++];
  std::strncpy(r.name, name, sizeof(r.name) - 1);
  r.name[sizeof(r.name) - 1] = '\0';
  r.count = count;
}
