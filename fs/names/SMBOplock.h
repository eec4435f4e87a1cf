// The SMB oplock lock object of a cached file: the file's readers, writers
// and granted oplocks on this node, bounded by the oplock token that the
// token server grants, with the breaks of other instances' oplocks through
// the kernel module; and the revoke callbacks of the oplock and the SMB
// share tokens.  Part of OpenFile (both the daemon and the module lay it
// out); its operations are the daemon's.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LkObj.h"

class OpenFile;
class OpenInstance;

enum AccessMode : int32_t { opAccessNone = 0, opAccessRead = 1, opAccessWrite = 2 };
enum OplockMode : int32_t { smbOplockNone = 0, smbOplockShared = 1, smbOplockExclusive = 2 };
constexpr int32_t OPLOCK_KEEP = -1;   // as a wanted access or oplock: keep the instance's

class SMBOpLkLkObj : public LkObj {
 public:
  int32_t nReaders = 0;
  int32_t nWriters = 0;
  int32_t nOplocksShared = 0;
  int32_t nOplocksExclusive = 0;

  SMBOpLkLkObj(CacheObj* cP, unsigned short objType) : LkObj(cP, objType) { status = valid; }

  // The caller holds the file's object mutex in all but oplockReadWrite.
  Errno updateOplockM(OpenInstance* oiP, int accessWant, int oplockWant, void* breakArg,
                      OplockMode* grantedP);
  Errno oplockOpenM(OpenInstance* oiP, AccessMode access);
  Errno oplockReadWrite(OpenInstance* oiP, AccessMode access);
  Errno oplockOpenNonBlockingM(OpenInstance* oiP, AccessMode access);
  void oplockCloseM(OpenInstance* oiP);
  // Each build's own: the daemon asks the kernel module to break, the
  // module asks the holder's server; the token from the token server or
  // through the daemon.
  Errno breakOplockM(OpenInstance* oiP, OplockMode newMode, int reason);
  Errno acquireOplockTokenM(OpenFile* ofP, int tokenMode, int flags);
#ifndef KARV_KERNEL
  // The oplock side of a revoke of the token; the mode this node keeps.
  int handleRevokeM(OpenFile* ofP, int requested, AccessMode wanted);
#endif

 private:
  OpenFile* fileOf() const;
  void countAccess(int access, int delta);
  void countOplock(int oplock, int delta);
  OplockMode largestOplock(OpenInstance* oiP, int access, int oplockWant) const;
  Errno breakConflicting(OpenInstance* oiP, int access);
  Errno breakAll(OpenInstance* except, OplockMode from, OplockMode to, int reason);
#ifndef KARV_KERNEL
  int newRevokeMode(int requested, bool readWanted) const;
#endif
};

// Wakes the threads that wait for a break of the file (each build's own).
void smbOplockNotify(OpenFile* ofP);
// The token modes an oplock and an access need on this node.
int oplockTokenMode(int oplock, int access);
// The most an oplock token mode lets this node grant.
OplockMode oplockAllowedBy(int tokenMode);

#ifndef KARV_KERNEL

// The kernel's request for the oplock token of a file (object mutex not held).
Errno smbAcquireOplockToken(CacheObj* cP, int tmWant, int Tflags);
// Revoke callbacks of object types 6 (oplock) and 5 (share reservations).
Errno smbOplockTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode, int reqFlags,
                           void* revokeP, unsigned argLen, int* newModeP, int* relinquishP);
Errno smbOpenTokenRevoke(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode, int reqFlags,
                         void* revokeP, unsigned argLen, int* newModeP, int* relinquishP);
#endif
