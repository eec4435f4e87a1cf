// The module's open (slot 11) and close (slot 22) of the files of a mounted
// file system, and closeFile, which closes an open instance through the
// daemon for them and for the other paths that undo an open.  Each open of
// a regular file is an OpenInstance of the daemon's cached file, paired
// with the module's per-open record (KARVVInfo) until its close.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"

class KernelOperation;
class OpenInstance;
struct KARVVInfo;
struct ext_cred_t;

// The open flags the module tests.
constexpr int OF_READ = 0x1, OF_WRITE = 0x2, OF_CREAT = 0x40, OF_TRUNC = 0x200,
              OF_DIRECT = 0x4000;
// An open that may change the file.
constexpr int OF_WRITE_TYPE = OF_WRITE | OF_TRUNC;
// The extra open flag: reads and writes skip the copy to and from users.
constexpr int IF_SKIP_UIOMOVE = 0x4000;
// The kernel operation kinds of an open: changing, and reading.
constexpr int OPEN_KIND_CHANGE = 3, OPEN_KIND_READ = 1;

int zeltOpen(zeltVfsData_t* vfs, zeltNode_t* node, int openFlags, int iflags,
             KARVVInfo** vinfoPP, ext_cred_t* cred);
int zeltClose(zeltVfsData_t* vfs, zeltNode_t* node, int openFlags, KARVVInfo* vinfoP,
              int closeEvent);
int closeFile(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, int openFlags,
              KARVVInfo* vinfoP);
// The oplock and share bookkeeping of a regular file's new open: its access
// counted against the granted oplocks (breaking those in the way), and for
// an open that writes the share reservation access-modify, which SMB
// clients' deny-write reservations conflict with.  Object mutex not held.
Errno openOplockBookkeeping(KernelOperation* kop, OpenInstance* oi, bool write, bool share);
