// The registry of object classes and lock-object types: where each type's
// lock object lies inside its class's records, and each type's token
// callbacks.  The daemon fills it at start-up and mirrors every registration
// into the kernel module, whose copy is filled by the same routine
// (ObjRegistry.cpp is built into both).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/LockModes.h"

class CacheObj;
class LkObj;

// Object classes of cached objects.
enum ObjClass : int {
  ocNone = 0, ocTest = 1, ocFile = 2, ocData = 3, ocAlloc = 4, ocInodeAlloc = 5,
  ocIndBlock = 6, ocAllocRegion = 7
};
constexpr int objClassMax = 8;

extern const char* const ObjClassNameTab[objClassMax];
extern const char* const ObjTypeNameTab[objTypeMax];

// Per type: its class (0 = unregistered), whether it is a byte-range object,
// and the position of its lock object in the class's record.
extern uint16_t ObjTypeClassTab[objTypeMax];
extern uint8_t ObjTypeIsBRTab[objTypeMax];
extern int32_t ObjTypeOffsetTab[objTypeMax];
// Per class, in registration order: its LkObj and BrObj positions.
extern int32_t LkObjCountTab[objClassMax];
extern int32_t LkObjOffsetsTab[objClassMax][objTypeMax];
extern int32_t BrObjCountTab[objClassMax];
extern int32_t BrObjOffsetsTab[objClassMax][objTypeMax];

#ifndef KARV_KERNEL
// change_token(object, lock object, wanted token mode, Tflags, mode got or
// null): leaves eff_token_mode permitting the wanted mode, or fails.
typedef Errno (*ChangeTokenFn)(CacheObj* cP, LkObj* loP, int tmWant, int Tflags, int* gotModeP);
// token_revoke(object, lock object, requested mode, requesting node, flags,
// revoke request or null, 0, in/out new mode, relinquish flags or null).
typedef Errno (*TokenRevokeFn)(CacheObj* cP, LkObj* loP, int reqMode, uint32_t reqNode,
                               int reqFlags, void* revokeP, unsigned int argLen,
                               int* newModeP, int* relinquishP);
struct ObjTypeCallbacks {
  ChangeTokenFn change_token;
  TokenRevokeFn token_revoke;
};
extern ObjTypeCallbacks ObjTypeCallbackTab[objTypeMax];
#endif

// Records one type (asserting 1 <= class <= 7 and 1 <= type <= 12); a
// second registration must repeat the first exactly and changes nothing.
void initObjTab(unsigned short oclass, unsigned short otype, int offset, unsigned int isBR);
// Empties the registry (start-up, and tests).
void clearObjTab();
