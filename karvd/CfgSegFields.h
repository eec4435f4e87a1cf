// The configuration values that live in the shared segment header, where the
// kernel module reads them by position.  Until the segment header exists
// they are kept in one record of this process; cfgSegFields() is the one way
// to reach them, so the header takes them over by returning its own fields.
#pragma once

#include <cstdint>

struct CfgSegFields {
  int32_t watchdogTimeout;           // "watchdogtimeout", 20 at start-up
  int32_t dataToPin;                 // KB of data to pin, 4096
  int32_t stackToPin;                // KB of stack to pin, 256
  int32_t maxblocksize;              // 262144
  int32_t writebehindthreshhold;     // 524288
  int32_t seqdiscardthreshhold;      // 1048576
  int32_t dmapienable;               // 1
  int32_t ignorereplicaspaceonstat;  // 0
};

CfgSegFields* cfgSegFields();

// The start-up values, as the segment's creation sets them.
void initCfgSegFields(CfgSegFields* f);
