// Interim answer of the snapshot copy of metadata blocks (see
// LLOpenFile.h); weak, so that its own definition replaces it.
#include "fs/LLOpenFile.h"

// Interim: 238, the manager finds no block for the inode.
__attribute__((weak)) Errno LLOpenFile::checkInodeAddrAtSGMgr(int) { return E_HOLE; }
// Interim: 0, nothing to copy; the check finds no block (238).
__attribute__((weak)) Errno LLOpenFile::copyInodeBlock(long long) { return E_OK; }
__attribute__((weak)) Errno LLOpenFile::checkInodeAddr(long long, RepDiskAddr*) { return E_HOLE; }
