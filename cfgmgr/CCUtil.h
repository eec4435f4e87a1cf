// Small helpers of the configuration manager: the calling thread's
// identity for access checks, output to a command program, reply results,
// and broadcasts to the whole cluster.
#pragma once

#include <cstdint>
#include <cstdio>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"

class ClusterConfiguration;
class NodeInfo;

void* ccSelf();
// Prints catalogue message (set, num) with its default text fmt to a
// command program's connection; nothing when fd is -1.
void ccCmdPrint(int fd, int set, int num, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Prints the error's text to the command program.
void ccCmdErrno(int fd, Errno e);
// The error of one reply slot: 0 on success, 233 for a failed node.
Errno ccReplyErr(const VrcReply& r);
const char* vrcSettings_installDir();

// Sends one service-1 message to every node that is up or unknown and to
// this node, and waits for all replies.  A destination that fails for a
// reason other than node failure is reported through *otherFailure (or is an
// assertion failure when otherFailure is null).  Returns the send result.
int ccBroadcast(int type, const void* data, int len, int* otherFailure);

// Manager choice in progress (node-table mutex held).
NodeInfo** ccCopyNodes(ClusterConfiguration* cc);
void ccBeginChoice(ClusterConfiguration* cc);
void ccEndChoice(ClusterConfiguration* cc, NodeInfo** cands);
int choose_new_mgr_cmp(const void* a, const void* b);
int choose_new_mgr_cmp_stat(const void* a, const void* b);
