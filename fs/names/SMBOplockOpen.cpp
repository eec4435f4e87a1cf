// The lock table's open-time oplock tests (declared in fs/names/LockTab.h), on
// the instance's file's oplock object (fs/names/SMBOplock.cpp).
#include "fs/names/LockTab.h"
#include "fs/cache/OpenFile.h"
#include "fs/names/SMBOplock.h"

Errno oplockOpenNonBlockingM(OpenInstance* oiP, int accessMode)
{
  return oiP->ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, AccessMode(accessMode));
}

// A table that starts again after an earlier break finds its instance
// counted with this access already, while the token that break got may
// have gone to another node since: the state machine asks for the token
// only when the access grows, so that each later round would be refused
// alike for as long as the other node keeps it.  The instance (which holds
// no oplock) gives its access up first, so that the break asks anew.
Errno oplockOpenM(OpenInstance* oiP, int accessMode)
{
  SMBOpLkLkObj& lk = oiP->ofP->smbOpLkLk;
  if (oiP->smbOplock == smbOplockNone)
    lk.oplockCloseM(oiP);
  return lk.oplockOpenM(oiP, AccessMode(accessMode));
}
