// The shared segment's configuration values (see the header).
#include "karvd/CfgSegFields.h"

namespace {
// Zero-filled like a new header; used only while no segment is mapped.
CfgSegFields* ownFields()
{
  static CfgSegFields* f = [] {
    static CfgSegFields record;
    initCfgSegFields(&record);
    return &record;
  }();
  return f;
}
}  // namespace

CfgSegFields* cfgSegFields()
{
  return SharedSegmentBase != nullptr ? SharedSegmentBase : ownFields();
}

void initCfgSegFields(CfgSegFields* f)
{
  f->watchdogTimeout = 20;
  f->dataToPinKB = 4096;
  f->stackToPinKB = 256;
  f->maxblocksize = 262144;
  f->writebehindthreshhold = 524288;
  f->seqdiscardthreshhold = 1048576;
  f->dmapienable = 1;
  f->ignorereplicaspaceonstat = 0;
}
