// The lock table's open-time oplock tests (declared in fs/LockTab.h), on
// the instance's file's oplock object (fs/SMBOplock.cpp).
#include "fs/LockTab.h"
#include "fs/OpenFile.h"
#include "fs/SMBOplock.h"

Errno oplockOpenNonBlockingM(OpenInstance* oiP, int accessMode)
{
  return oiP->ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, AccessMode(accessMode));
}

Errno oplockOpenM(OpenInstance* oiP, int accessMode)
{
  return oiP->ofP->smbOpLkLk.oplockOpenM(oiP, AccessMode(accessMode));
}
