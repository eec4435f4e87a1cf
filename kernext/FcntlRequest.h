// An application's hint-and-directive request on an open file, carried from
// its memory to the module's handling of hints and back.
#pragma once

#include "classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
struct cxiNode_t;
struct zeltVfsData_t;

// The request's header: total length, version, error offset, reserved.
constexpr int FCNTL_REQUEST_HEADER_BYTES = 16;
constexpr int FCNTL_REQUEST_MAX_BYTES = 65536;

// callerMayWrite: the caller's descriptor is open for writing (a start of
// data shipping, which keeps other writers out, needs it).
Errno processFcntlRequest(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                          OpenInstance* instance, void* userBlock, bool callerMayWrite = true);
// The module's handling of the request (Hints.cpp): 22 for a malformed
// request, 38 for another version or on a single-node cluster, 13 for a
// start of data shipping on a descriptor not open for writing; *copyBackP
// is set when the block must go back (a failure's offset, the counts of a
// multiple access range hint).
Errno kKVLFcntl(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                OpenInstance* instance, char* request, int* copyBackP, bool callerMayWrite = true);
