// The file-identification search: which files own blocks in given ranges of
// sectors.  The per-disk lists of the ranges sought live in the file-system
// manager state (cfgmgr/SGMgrFidu.cpp); the file walks hand them one block's
// address slots at a time in this parameter block.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

// A range that starts in a disk's system area is no user file's.
constexpr int MAX_FIDU_DISK_ADDRESSES = 256;

struct diskAddr_par {
  int32_t inode = -1;
  int32_t nSlots = 0;               // address slots to check
  int32_t sectorsPerBlock = 0;      // sectors each address covers
  int32_t fragmentFlag = 0;         // the block holds the file's fragment
  int64_t fragmentSlotIndex = -1;   // its slot, counted from the block's first
  DiskAddrContainer slots;
};

// The sectors per block that a search compares: a sector size of all ones
// (unset) counts as 512.
inline int fiduSectorSize(int sectorSize) { return sectorSize <= 0 ? 512 : sectorSize; }

// The request of a search, as the command builds it and the traversal
// carries it to the other nodes (this node's byte order): the count, then
// each range as a 1-based disk number and inclusive first and last sectors.
struct PIT_workerPacket {
  int32_t nDiskAddr;
  int32_t unused;
  struct {
    int32_t disk;
    int32_t unused;
    int64_t physAddr1;
    int64_t physAddr2;
  } diskAddr[MAX_FIDU_DISK_ADDRESSES];
};
static_assert(sizeof(PIT_workerPacket) == 8 + 24 * MAX_FIDU_DISK_ADDRESSES, "packet layout");
constexpr int fiduPacketBytes(int n) { return 8 + 24 * n; }

class StripeGroup;
class SGMgrData;
// Fills the manager state's lists from the packet's first n ranges: 22 for a
// count above 256, a disk number outside the file system or a range whose
// sectors are negative, reversed or beyond 32 bits (block addresses carry
// 32-bit sectors); 12 without memory.  The lists exist already.
Errno fiduAddPacketRanges(StripeGroup* sgP, const PIT_workerPacket* packetP);
// The search of the whole file system (whatToFix 0x800): the metadata files
// here, every user file through the parallel traversal over nodes; the
// matches are printed for the command on fd.
Errno KVLCheckFS(StripeGroup* sgP, int whatToFix, int fd, const int32_t* nodes, int nNodes,
                 PIT_workerPacket* packetP);
