// The module's services to file servers on this node: share reservations,
// oplocks and delegations of an open, the clamp of a mount's locks, and the
// break of a holder's oplock.  Slots 49-55 of the operations table; the
// break also through control-device code 33 (kxBreakOplockM).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "kernext/MountRecord.h"
#include "platform/host/Cxi.h"

struct KARVVInfo;
class OpenFile;

// Slot 49: command 1 acquire (posix drops deny-modify), 2 release (likewise),
// 3 acquire the given mode, 4 release it; classic error numbers.
int SMBOpenLockControl(int command, int bits, int unused, KARVVInfo* vi, zeltVfsData_t* vfs);
// Slot 50: every command acquires; fetchWord travels with a token fetch.
int SMBOpenLockMove(int command, int bits, int fetchWord, int unused, KARVVInfo* vi,
                    zeltVfsData_t* vfs);
// Slot 51: 2 exclusive, 1 shared, 0 none granted on the file on this node.
int SMBGetOplockState(void* file);
// Slot 52: the open's access and oplock; the grant in *grantedP.
int zeltSetSMBOplock(zeltVfsData_t* vfs, cxiNode_t* node, KARVVInfo* vi, int accessWant,
                     int oplockWant, void* breakArg, int* grantedP);
// Slot 53: clamp (bit 0) or free the fcntl locks of one mount or all; 1 when
// no mount matched.
int zeltClampLocks(zeltVfsData_t* vfs, void* unused, unsigned clamp);
// Slot 54: moves the open's reservation to bits (flags 1: the record's mutex
// is held; 2: release).
int zeltReserveShare(void* handle, void* record, zeltVfsData_t* vfs, int flags, int bits);
// Slot 55: a delegation of want (0 none, 1 read, 2 write).
int zeltReserveDelegation(void* handle, void* record, zeltVfsData_t* vfs, int want, int flags,
                          void* breakArg, void* recall);
const char* smbCommand_id2name(int command);
int smbOps_id2name(int op);
