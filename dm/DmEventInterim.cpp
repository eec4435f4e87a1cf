// Data management's events, until data management is built: the least that
// succeeds.
#include "fs/meta/InodeAttrs.h"

// Interim: no session listens, so no event is sent; 0.
Errno dmGenerateAttributeEvent(int32_t, const InodeAttrs*)
{
  return E_OK;
}
