// Interim entries of the checker's passes (the directory, log and
// attribute checks): until the passes are built each succeeds, finds
// nothing and holds nothing.
#include "pfsck/fsck.h"

__attribute__((weak)) Errno Fsck::createNewLogs() { return E_OK; }
__attribute__((weak)) void Fsck::resetDirCheckArray() {}
__attribute__((weak)) Errno Fsck::checkAndFixCycles(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixLogPtr() { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixXAttrPtr(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixXAttr() { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixLinkAndOrphans(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkDirRange(int, int, int, CheckPhase) { return E_OK; }
