// What the ACL data file asks of the operation context and the block cache
// before they are built: its file lock, its blocks, and the neighbours of
// its stores (the other nodes' copies of the index, the reference marks,
// the collector).  Interim (weak) until then: each says what it answers.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AclDataFile;
class StripeGroup;
struct AclStoreInfo;

// One cached block of the ACL file, locked.
struct AclBlockRef {
  uint8_t* dataP = nullptr;
  void* bdP = nullptr;
};

// The ACL file locked for an operation of this node in mode (rf or wa),
// its last block number and its data bytes per block.  Interim: 109.
Errno aclLockFile(AclDataFile* aclP, int mode, int64_t* lastBlockP, int32_t* dataBytesP);
void aclUnlockFile(AclDataFile* aclP);
// A block of the file in mode (ro or xw), made valid; 22 for a block with
// neither data nor disk address.  Interim: 109.
Errno aclAccessBlock(AclDataFile* aclP, int64_t block, int mode, AclBlockRef* refP);
// The block after the last, made part of the file (xw).  Interim: 109.
Errno aclAppendBlock(AclDataFile* aclP, int64_t block, AclBlockRef* refP);
// Marks the block dirty and writes it.  Interim: 109.
Errno aclWriteBlock(AclDataFile* aclP, AclBlockRef* refP);
// Drops the cached block after a failed write; releases the block's lock.
// Interim: nothing.
void aclDiscardBlock(AclDataFile* aclP, AclBlockRef* refP);
void aclReleaseBlock(AclDataFile* aclP, AclBlockRef* refP);
// Tells the other mounting nodes of a new record; 666 when the send fails
// for other reasons than failed nodes.  Interim: 0.
Errno aclSendStore(AclDataFile* aclP, const AclStoreInfo& info, const uint8_t* bytes, int length);
// Marks one record referenced again.  Interim: 0.
Errno markAclsReferenced(AclDataFile* aclP, uint32_t index);
// Asks the file-system manager to collect unreferenced records.  Interim:
// nothing.
void aclAskGarbageCollect(StripeGroup* sg);
// The block fetch of a kernel request for an ACL block: the block valid,
// its descriptor locked for the requester.  Interim: 109.
class BufferDesc;
Errno aclFetchBuffer(AclDataFile* aclP, int64_t block, BufferDesc** bdPP);
