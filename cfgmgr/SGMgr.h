// What the rest of the daemon asks of the file-system manager: its RPC
// service, the configuration manager's notices, and the stripe-group
// layer's calls at the end of a file system's use.
#pragma once

#include <cstdint>

#include "cfgmgr/SGMgrFormat.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"

class StripeGroup;

// Registers RPC services 2 and 17 of the manager.
Errno sgmInitService();
// Its handlers: the manager's updates (service 2 types 16-24, 30), the
// appointment, takeover, quiesce, status and panic messages (25-29) and
// the storage-network updates (service 17 types 5-6).
struct RpcContext;
Errno sgmHandleUpdate(RpcContext* ctx, void* data);
// The requests to the manager (service 2 types 0-15 but 13).
Errno sgmHandleRequest(RpcContext* ctx, void* data);
Errno sgmHandleMsg(RpcContext* ctx, void* data);
Errno sgmHandleMevUpdate(RpcContext* ctx, void* data);
// The storage-network requests to the manager (service 17 types 3-4).
Errno SGHandleMevRPC(RpcContext* ctx, void* data);
// Fills the entries 3-6 of service 17, whose other entries and registration
// belong to the metadata-controller interface.
struct VrcMsgDesc;
void sgmMevServiceEntries(VrcMsgDesc* table);
// A file system of this node is left without manager (ccMsgNoMgr); false
// when this node does not have the file system.
bool sgmNoMgr(const char* name, unsigned flag, int32_t prevMgr, Errno reason);
// Calls fn for each file system of this node whose manager is known.
void sgmForEachManagedFS(void (*fn)(void* arg, const char* name, DiskUID uid, int32_t mgr),
                         void* arg);
// The manager state's cleanup after the last use of a file system.
void sgMgrCleanup(StripeGroup* sg);
// Gives up the manager role with a reason (19 or 253).
Errno sgResignMgr(StripeGroup* sg, int reason);

// Requests of this node to the file system's manager: an inode-file
// expansion so that inodeNum (or -1) exists (1 when the file system cannot
// grow), restore control, and the storage-network export and whether
// storage-network clients use the file system anywhere.
struct RestoreControl;
Errno sgCheckAndAddInodes(StripeGroup* sg, int64_t inodeNum);
Errno sgRestoreFS(StripeGroup* sg, const RestoreControl& rc);
Errno sgRequestMevrolaExport(StripeGroup* sg);
// The nodes that mount the file system, without this node.
Errno sgQueryMountDests(StripeGroup* sg, int32_t* nodes, int* n);
