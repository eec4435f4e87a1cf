// Replica repair of one block: the request bits every repair routine hands
// on, the severity of repair results, and the decision that turns a block's
// address and the state of its disks into the block's new address with the
// replicas to write, the replicas allocated and the replicas to free.
#pragma once

#include "classes/basic/Errno.h"

class Bitmap;
class DiskAddr48;
class FileAllocator;
class OpenFile;
class StripeGroup;
class fsDiskAddr;

// What a repair is asked to do (whatToFix).
constexpr int REPAIR_EMPTY_DISKS = 0x01;       // move off disks being emptied or deleted
constexpr int REPAIR_MISSED_UPDATES = 0x02;    // rewrite replicas that missed updates
constexpr int REPAIR_META_SCAN = 0x04;         // the scan's metadata also gets 0x08 and 0x10
constexpr int REPAIR_EXPOSED = 0x08;           // blocks whose every replica is off normal disks
constexpr int REPAIR_REPLICATION = 0x10;       // one replica per failure group, as many as asked
constexpr int REPAIR_REBALANCE = 0x20;         // reallocate through the file allocator
constexpr int REPAIR_ATTENTION = 0x40;         // the scan's summary with the "Attention" heading
constexpr int REPAIR_REPLACE = 0x80;           // move off disks being replaced
constexpr int REPAIR_SPARE_LOGS = 0x100;       // the scan creates spare logs and migrates logs
constexpr int REPAIR_ANY_GENERATION = 0x400;   // repair a file whose generation differs
constexpr int REPAIR_SEARCH_ONLY = 0x800;      // search block trees for disk addresses
constexpr int REPAIR_META_UPDATE = 0x1000;     // a missed update is a metadata update

// Block kinds.
constexpr int REPAIR_KIND_DATA = 1, REPAIR_KIND_METADATA = 2, REPAIR_KIND_INODE0 = 3;

// Results of a repair beside the common ones.
constexpr Errno E_DATA_UNAVAILABLE = 218;      // no replica can be read
constexpr Errno E_NOT_BALANCED_SPACE = 221;    // no space or disks to balance the block
constexpr Errno E_NOT_BALANCED = 222;          // not balanced for another reason
constexpr Errno E_DATA_LOST = 226;             // the block is broken

// 0 done ... 6 data unavailable, 7 any other failure.
int ErrorSeverity(int whatToFix, Errno e);
// Keeps in *worstP (may be null) the result of higher severity; true when e
// is fatal (severity above 6).
bool IsFatalRepairError(int whatToFix, Errno e, Errno* worstP = nullptr);
bool IsSevereRepairError(int whatToFix, Errno e);

// The printable form of an address; buf holds FSDA_TEXT_SIZE bytes.
constexpr int FSDA_TEXT_SIZE = 96;
void FormatFSDiskAddr(const fsDiskAddr& da, char* buf);

// Whether a replica of a block of this kind may stay on the disk.
bool BlockCanRemainOnDisk(StripeGroup* sgP, int kind, int diskIndex);
// One replica on one of the candidate disks (candidates are used up).
Errno AllocReplica(StripeGroup* sgP, int kind, const fsDiskAddr& da, unsigned skipUnavailable,
                   unsigned requireOK, Bitmap* candidates, DiskAddr48* newP, long long* lsnP,
                   unsigned unused);
// A replica for da in a failure group da does not use yet; *scratchPP is
// made on first use and records the groups used by this block only.
Errno AllocNewReplica(StripeGroup* sgP, const fsDiskAddr& da, int kind, int nReplicas,
                      Bitmap** scratchPP, DiskAddr48* newP, long long* lsnP,
                      unsigned replacementOnly);
// 0 with *replacedIndexP = -1 when da has a readable replica; otherwise a
// replacement for replica *replacedIndexP in *newP, 218, or 222 without a
// scratch bitmap.
Errno CheckFsDaAvailability(StripeGroup* sgP, const fsDiskAddr& da, int kind,
                            unsigned acceptRecovering, Bitmap** scratchPP, int* replacedIndexP,
                            DiskAddr48* newP, long long* lsnP);
// Replaces oldDA in set by newDA (1), or appends newDA (0).
int ReplaceOrAppendDA(fsDiskAddr& set, const DiskAddr48& oldDA, const DiskAddr48& newDA);

// The repair decision of one block.  allocPP: the caller's data allocator
// slot kept from block to block, or null when the block may not be
// rebalanced; ofP: the file of the block, null for the low-level metadata
// files.
Errno PrepareRepair(StripeGroup* sgP, int whatToFix, int kind, const fsDiskAddr& oldDA,
                    int nReplicas, int seqLen, fsDiskAddr& newDA, fsDiskAddr& copyDA,
                    fsDiskAddr& allocDA, fsDiskAddr& freeDA, FileAllocator** allocPP,
                    long long* lsnP, OpenFile* ofP);
