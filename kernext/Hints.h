// The hints and directives of an application's IO_HINTS request (see
// Hints.cpp), each on the open instance the request came through.
#pragma once

#include "classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
struct cxiNode_t;
struct zeltVfsData_t;

Errno accessRangeHint(KernelOperation* kop, cxiNode_t* node, OpenInstance* oi, char* rec);
// Without a record: the whole file (the clear file cache hint).
Errno freeRangeHint(KernelOperation* kop, cxiNode_t* node, char* rec);
Errno multAccessRangeHint(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                          OpenInstance* oi, char* rec);
Errno cancelHintsDirective(KernelOperation* kop, OpenInstance* oi);
// Data shipping's directives: the start (with the map record, or none) and
// the stop (DataShip.cpp).
Errno dataShipStartDirective(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                             OpenInstance* oi, int nInstances, const char* mapRecord);
Errno dataShipStopDirective(KernelOperation* kop, zeltVfsData_t* mount, cxiNode_t* node,
                            OpenInstance* oi);
// The close of an instance that still ships its file sends its stop and
// waits for the daemon's answer only, not for the episode's end.
void dataShipCloseStop(KernelOperation* kop, OpenInstance* oi);
