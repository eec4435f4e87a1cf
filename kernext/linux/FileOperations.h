// The data-management unmount entry of the operations table: the layer
// calls it before it ends a mount (pre-unmount; an abort keeps the mount
// where the layer can still keep it) and after (unmount, with the result).
// The mount operations are in MountOps.h.
#pragma once

#include <cstdint>

struct zeltVfsData_t;

// event DM_EVENT_PREUNMOUNT or DM_EVENT_UNMOUNT; flags 1 for a forced
// unmount; *appErrP the application's error of an abort; the three node
// words are the OS's and answered null here; retcode the unmount's result
// (an unmount event).  0, or 251 when the application aborts.
int zeltDmUnmountEvent(uint32_t event, uint32_t flags, zeltVfsData_t* vfs, uint32_t* appErrP,
                       void** node1P, void** node2P, void** node3P, int retcode);
