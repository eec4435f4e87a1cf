// The checks of an inode record that a cached file takes in: its block
// geometry, replica counts, block-tree fan-outs, sizes against full
// blocks, and the disks its addresses name.  A record that fails is
// reported with a file-system error record and refused with 214; being
// disk input, it never stops the daemon.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/BlockTree.h"
#include "fs/Inode.h"

class StripeGroupDesc;

// Byte 34 bit 0: blocks were allocated beyond the size for shared-storage
// clients.
constexpr uint8_t INODE_MEV_HYPER_ALLOCATED = 1;
inline bool mevHyperAllocated(const Inode& rec)
{
  return (rec.bytes()[inode_off::summaries] & INODE_MEV_HYPER_ALLOCATED) != 0;
}

// What a cached file derives from its inode.
struct InodeGeometry {
  int32_t subblocksPerFileBlock = 0;
  int32_t dataBytesPerFileBlock = 0;
  int32_t log2DataBytesPerFileBlock = 0;
  BlockTreeShape tree;
  int64_t lastDataBlock = -1;
  int32_t fragmentSubblocks = 0;
};

// How the record came: read by getInode (a surplus of full blocks is only
// traced) or re-read by mergeInode (it is refused).
enum InodeCheckMode { InodeCheckRead, InodeCheckMerge };

// Checks the record of inode inodeNum of the file system (volume name for
// the error records) and derives its geometry.  A deleted inode is not
// checked: its geometry says lastDataBlock -1.  0, or 214 after
// LogFSError 101, 104 or 105 with the inode number and the image.
Errno checkInodeRecord(const Inode& rec, int inodeSize, int inodeNum, const StripeGroupDesc& d,
                       const char* volume, InodeCheckMode mode, InodeGeometry* g);

// Every address of a live inode's array that is not null, ditto or broken
// must name a disk from 1 to nDisks: 0, or 214 after LogFSError 109.
Errno checkInodeDiskAddrs(const Inode& rec, int nAddrs, int diskAddrSize, int nDisks,
                          const char* volume);
