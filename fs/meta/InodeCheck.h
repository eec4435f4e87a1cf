// The checks of an inode record that a cached file takes in: its block
// geometry, replica counts, block-tree fan-outs, sizes against full
// blocks, and the disks its addresses name.  A record that fails is
// reported with a file-system error record and refused with 214; being
// disk input, it never stops the daemon.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/BlockTree.h"
#include "fs/meta/Inode.h"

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

// What a cached file keeps of its inode's pointers when it is given up:
// 1 nothing (the record is read again), 2 the header and the first slots,
// 3 the header and the whole array in chunks of "DiskAddrBuff".
constexpr int KEPT_NOTHING = 1, KEPT_SLOTS = 2, KEPT_CHUNKS = 3;
constexpr int KEPT_SLOT_COUNT = 4;        // slots beside the header
constexpr int KEPT_CHUNK_ADDRS = 12;      // addresses a chunk holds
constexpr int KEPT_MAX_CHUNKS = 6;

struct KeptInodePtrs {
  int state;
  int nChunks;   // state 3
};
// The state for a file on an active metanode that holds its pseudo block
// (metanodeWithPseudo), whose pseudo array has nDAs addresses; R is the
// replica count of the inode file's records, whose own addresses take the
// last R slots (or the first R of chunk 0).
KeptInodePtrs planKeptInodePtrs(bool isDevice, bool metanodeWithPseudo, bool hyperAllocated,
                                bool deleted, int level, int64_t lastDataBlock,
                                int maxDataReplicas, int R, const DiskAddrContainer& array,
                                int nDAs);
