// The block charges of a file's allocations (QuotaCharge.cpp): reserved for
// the owner's user and group before the allocation (*chargedP when they
// were), confirmed or cancelled after it, and the credit of a freed address
// (its valid replicas times its subblocks).  No quota client: nothing.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class FileMetadata;
class StripeGroup;
class fsDiskAddr;

Errno quotaChargeBlocks(FileMetadata* md, int64_t subblocks, bool* chargedP);
void quotaConfirmBlocks(FileMetadata* md, int64_t subblocks, bool allocated);
void quotaCreditBlocks(FileMetadata* md, const fsDiskAddr& da);
void quotaEndClient(StripeGroup* sg);
// While an online quota check runs: a change of the inode's usage by blocks
// and inodes goes to its owners' shadow entries when the scan has already
// counted the inode (QuotaClientCheck.cpp).  The inode's region, segment
// and index in the inode allocation map; false while the map is not open.
void quotaFixShadow(StripeGroup* sg, int inodeNum, uint32_t uid, uint32_t gid, int64_t blocks,
                    int inodes);
bool quotaInodePlace(StripeGroup* sg, int inodeNum, int* region, int* segment, int* index);
// A file's whole charge in subblocks (QuotaChown.cpp): its full blocks at
// their size, and a partial last block at the file's replicas.
int64_t quotaInodeCharge(int64_t fullBlocks, int subblocksPerBlock, int lastSubblocks, int replicas);
// The same of a cached file, its inode valid, with what its cached blocks
// allocated that the inode does not record yet.
class OpenFile;
int64_t quotaFileCharge(OpenFile* of);
// The flag of deallocDiskAddr for an address whose blocks were never
// charged (indirect blocks).
constexpr int DEALLOC_NOT_CHARGED = 0x100;
