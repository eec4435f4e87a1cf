// The lock table's open-time oplock tests (declared in fs/names/LockTab.h), on
// the instance's file's oplock object (fs/names/SMBOplock.cpp).
#include "fs/names/LockTab.h"
#include "fs/cache/OpenFile.h"
#include "fs/names/SMBOplock.h"

Errno oplockOpenNonBlockingM(OpenInstance* oiP, int accessMode)
{
  return oiP->ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, AccessMode(accessMode));
}

Errno oplockOpenM(OpenInstance* oiP, int accessMode)
{
  return oiP->ofP->smbOpLkLk.oplockOpenM(oiP, AccessMode(accessMode));
}
