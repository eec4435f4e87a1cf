// What the ACL data file asks of its neighbours before they are built: the
// other nodes' copies of the index, the reference marks and the collector.
// Interim (weak) until then: each says what it answers.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AclDataFile;
class StripeGroup;
struct AclStoreInfo;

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
