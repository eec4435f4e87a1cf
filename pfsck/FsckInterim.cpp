// Interim entries of the checker's passes (the inode, directory, map, log
// and attribute checks, with the caches, rebuilt maps and duplicate
// fragments they fill): until the passes are built each succeeds, finds
// nothing and holds nothing.
#include "pfsck/fsck.h"

__attribute__((weak)) Errno Fsck::buildPassState(int, int) { return E_OK; }
__attribute__((weak)) void Fsck::freePassState() {}
__attribute__((weak)) void Fsck::reinitPassState() {}
__attribute__((weak)) Errno Fsck::initPassMaps(int, int, int, int, unsigned) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkInodeRange(int, int, CheckPhase, int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixBlockMap() { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixInodeMap() { return E_OK; }
__attribute__((weak)) Errno Fsck::createNewLogs() { return E_OK; }
__attribute__((weak)) Errno Fsck::promptInodeProblems(CheckPhase) { return E_OK; }
__attribute__((weak)) void Fsck::resetDirCheckArray() {}
__attribute__((weak)) Errno Fsck::checkAndFixCycles(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixLogPtr() { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixXAttrPtr(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixXAttr() { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixLinkAndOrphans(int) { return E_OK; }
__attribute__((weak)) Errno Fsck::checkAndFixSGRepFlags() { return E_OK; }
__attribute__((weak)) Errno Fsck::fixFatalInodes() { return E_OK; }
__attribute__((weak)) int Fsck::markFrag(int, int, int, int) { return 0; }
__attribute__((weak)) int Fsck::dupFragCount() { return 0; }
__attribute__((weak)) int Fsck::dupFragOverflow() { return 0; }
__attribute__((weak)) void Fsck::clearDupFragRefCounts() {}
__attribute__((weak)) void Fsck::freezeDupFrags(int) {}
__attribute__((weak)) void Fsck::excludeRegions(int, int, int) {}
__attribute__((weak)) Errno Fsck::exportDupFrags(int, int* lengthP, char*)
{
  *lengthP = 0;
  return E_OK;
}
__attribute__((weak)) Errno Fsck::importDupFrags(const NodeChar*, int, const char*) { return E_OK; }
__attribute__((weak)) int Fsck::inodeMapIsEmpty() { return 1; }
__attribute__((weak)) int Fsck::subblockMapIsEmpty() { return 1; }
__attribute__((weak)) Errno Fsck::exportInodeMap(int64_t, int64_t, int, int* lengthP, char*,
                                                 int64_t*)
{
  *lengthP = 0;
  return E_OK;
}
__attribute__((weak)) Errno Fsck::importInodeMap(const NodeChar*, int64_t, int64_t, int,
                                                 const char*)
{
  return E_OK;
}
__attribute__((weak)) Errno Fsck::exportSubblockMap(int, int, int, int* lengthP, char*, int*)
{
  *lengthP = 0;
  return E_OK;
}
__attribute__((weak)) Errno Fsck::importSubblockMap(const NodeChar*, int, int, int, const char*)
{
  return E_OK;
}
