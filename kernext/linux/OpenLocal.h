// The open and close of a file that this node's tokens and the daemon's
// cache already cover, made in the module without a daemon request.
// E_NEEDS_FETCH: the daemon must do it.
#pragma once

#include "classes/basic/Errno.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "lockmgr/LkObj.h"

class KernelOperation;
struct KARVVInfo;

Errno openLocal(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int openFlags,
                int iflags, KARVVInfo** vinfoPP);
// The record's viInUse is already cleared.
Errno closeLocal(KernelOperation* kop, KARVVInfo* vinfoP);
