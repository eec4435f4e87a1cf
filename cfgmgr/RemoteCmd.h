// The remote command (vrdsh): the installation's remote administration
// script run on listed nodes or on every node, synchronously (status and
// the first part of the output per node) or asynchronously.  Only that
// script is ever run, on both sides.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

struct RpcContext;

constexpr int QX_LINE_MAX = 511;     // command line and output per node
constexpr unsigned QX_ASYNC = 1;

// The script's full path: the installation directory's bin/qxremote.
const char* qxRemoteScript();

Errno runVRRemote(int fd, int argc, char** argv);
// Sends the command line to n nodes (all nodes when n is 0) and prints the
// results; the sum of the synchronous statuses.
Errno qxRemote(int fd, const int32_t* nodes, int n, unsigned flags, const char* command);
// Service-1 message 14 on the receiving node.
Errno handleQXRemote(RpcContext* ctx, const char* data, uint32_t len);
