// Interim home of the shared segment's configuration values (see the header).
#include "karvd/CfgSegFields.h"

namespace {
CfgSegFields ownFields = {20, 4096, 256, 262144, 524288, 1048576, 1, 0};
}

CfgSegFields* cfgSegFields()
{
  return &ownFields;
}

void initCfgSegFields(CfgSegFields* f)
{
  *f = CfgSegFields{20, 4096, 256, 262144, 524288, 1048576, 1, 0};
}
