// Inodes in transit: an inode between its allocation and the end of its
// creation belongs to the node that allocated it.  The file-system manager
// asks every mounting node with queryBeingCreated (allocation messages,
// type 8) before a deferred deletion frees such an inode.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/ll/LLMsg.h"

class SGInodeMap;
class StripeGroup;
struct RpcContext;
struct VrcReply;

constexpr int ALLOC_MSG_SERVICE = 6;
constexpr uint32_t ALLOC_MSG_SERVICE_WORD = ALLOC_MSG_SERVICE << 16 | 1;
constexpr int allocMsgQueryBeingCreated = 8;

// The request: the file system's unique id, never converted, then the
// inode number in the sender's byte order.
namespace qbc {
constexpr int uid = 0;
constexpr int inodeNum = 8;
constexpr int len = 16;
}  // namespace qbc
struct rpc_queryBeingCreated : LLMsgView { Errno cnvmsg(); };

// On the file-system manager: 16 when the inode is in transit here or on
// any node that mounts the file system, 0 when nowhere, 12 without memory.
Errno CheckIntransitInode(StripeGroup* sgP, long long ino);
// What the replies of the other nodes say (vrcSendVa's result rc over n
// replies): a handler's 16, or any failure but a gone node, is in transit.
Errno intransitVerdict(int rc, int n, const VrcReply* replies);
// The handler of type 8: 0 after the empty reply, or 16 (sent as an error
// reply by the RPC layer); 22 for a payload too short.
Errno FixIntransitMH(RpcContext* ctx, char* msg);
