// Named fault-injection points, armed by name with a pass count.  Interim
// form: arm() keeps the names and counts it was given.
#pragma once

class TriggerPoint {
 public:
  static void arm(const char* name, int count);
};

// What arm() was given, oldest first (interim).
struct TriggerArmRecord {
  char name[256];
  int count;
};
constexpr int TRIGGER_ARM_RECORDS = 16;
extern TriggerArmRecord TriggerArmed[TRIGGER_ARM_RECORDS];
extern int TriggerArmedCount;
