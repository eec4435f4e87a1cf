// The ACL data file across the cluster: the node that changes it writes the
// changed blocks itself and tells the other mounting nodes what it changed
// (RPC service 11), so that their cached blocks and index stay equal to
// its own without reading the file again; the garbage collector of the
// file-system manager frees the records no inode names any more.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class AclDataFile;
class StripeGroup;
struct AclStoreInfo;
struct RpcContext;

constexpr int ACL_UPDATE_SERVICE = 11;
constexpr uint32_t ACL_UPDATE_SERVICE_WORD = ACL_UPDATE_SERVICE << 16 | 1;
enum AclMsgType {
  aclMsgStore = 0,
  aclMsgReferenced = 1,
  aclMsgAllUnref = 2,
  aclMsgDelete = 3,
  aclMsgFailureUpdate = 4,
};
// Payload sizes after the 8-byte file-system id.
constexpr int ACL_STORE_INFO_BYTES = 16, ACL_DELETE_INFO_BYTES = 24, ACL_REF_HASH_BYTES = 8;
// Indices a collection marks referenced at once.
constexpr int ACL_REF_QUEUE_SIZE = 2048;

// Tells the other mounting nodes of a new record; 666 when the send fails
// for other reasons than failed nodes.
Errno aclSendStore(AclDataFile* aclP, const AclStoreInfo& info, const uint8_t* bytes, int length);
// Asks the file-system manager to collect unreferenced records.
void aclAskGarbageCollect(StripeGroup* sg);
// markAclsReferenced of one record.
Errno markAclsReferenced(AclDataFile* aclP, uint32_t index);

// Registers the service; a failure is an assertion.
void aclDataFileClassInit();

// Clears the unreferenced flag of the named records (sorted ascending,
// repeats allowed) and tells the other nodes.  0, 214 for a record that
// fails its checks, 666 when the other nodes could not be told.
Errno markAclsReferenced(AclDataFile* aclP, int n, uint32_t* sortedIndices);

// The referenced indices a collection's scan finds, marked 2048 at a time.
struct AclRefQueue {
  AclDataFile* aclP;
  uint32_t indices[ACL_REF_QUEUE_SIZE];
  int nAclsQueued = 0;
  explicit AclRefQueue(AclDataFile* a) : aclP(a) {}
  Errno add(uint32_t index);
  Errno flush();
};

// Frees every record that no inode of the file system or of its snapshots
// names (on the file-system manager).
Errno aclGarbageCollect(StripeGroup* sg);

// After the logs of failed nodes were replayed: the other nodes drop their
// cached ACL blocks and index.
Errno UpdateOrInvalidateAclData(StripeGroup* sg, uint32_t flag);

// The service's receiver.
Errno mhAclUpdate(RpcContext* ctx, char* msg);
