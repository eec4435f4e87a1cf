// What the console's test subcommands ask of a pinned file system and of
// its manager.  The stripe-group object answers sgPanic, sgLogFile and
// sgIsManagerHere; the manager's code the others.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class LogFile;
class TokenClass;

// Panics the file system on this node; the panic names the caller's file
// and line, where the failure was met.
void sgPanic(StripeGroup* sgP, Errno rc, Errno reason, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());
// A test operation of the manager at a priority level (the manager's).
Errno sgTestOp(StripeGroup* sgP, int level, int delay);
// Asks the manager to move the log file at inode to a new inode number
// (cfgmgr/SGMgrSenders.cpp): 0, or 2 when no log file is there.
Errno sgMoveMetaInode(StripeGroup* sgP, uint64_t inode);
// Opens the file system for a command connection (StripeGroup.cpp).
Errno sgOpenSG(StripeGroup* sgP, int fd, int flag);
// Whether shared-storage clients use the file system anywhere: the node
// count and result of asking the manager (the manager's).
Errno sgQueryMevrolaActive(StripeGroup* sgP, int* nActNodes);
// The file system's recovery log and token domain on this node, its ACL
// file and whether this node is its manager.
LogFile* sgLogFile(StripeGroup* sgP);
TokenClass* sgTokenDomain(StripeGroup* sgP);
bool sgHasAclFile(StripeGroup* sgP);
bool sgIsManagerHere(StripeGroup* sgP);
// Reads the file-system descriptor from one disk (driver type "disk",
// 512-byte sectors, no file system) and prints it (SGDescRead.cpp).
Errno sgReadAndDumpDesc(const char* device);
