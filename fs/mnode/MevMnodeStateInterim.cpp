// Interim operations of the storage-network clients' state on the metanode
// (see the header); weak, so that the owning subsystem's replace them.
#include "fs/mnode/MevMnodeState.h"


__attribute__((weak)) Errno mevSetupMnodeState(OpenFile*) { return E_NOSYS; }
__attribute__((weak)) Errno lockMevMNodeState(OpenFile*) { return E_NOENT; }
__attribute__((weak)) void unlockMevMNodeState(OpenFile*) {}
__attribute__((weak)) Errno mevUpdateMnodeState(OpenFile*, HiResTime, unsigned) { return E_NOSYS; }
__attribute__((weak)) Errno mevUnlockMnodeState(OpenFile*, unsigned*, FSOperation*, unsigned)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno mevSetMnodeSizes(FSOperation*, OpenFile*, long long, long long,
                                             long long)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno mevFlushFile(OpenFile*) { return E_OK; }
__attribute__((weak)) void doMevClearMNState(OpenFile*) {}
__attribute__((weak)) Errno repairMevFile(StripeGroup*, FileUID, short, repairMevFileAns&)
{
  return E_NOSYS;
}
__attribute__((weak)) bool fileRepairInProgress(OpenFile*) { return false; }
