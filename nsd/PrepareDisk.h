// The disk-preparation tool vrpreparedisk: gives a device a disk id in its
// NSD descriptor, finds the device of an id, clears an id or a fence
// descriptor and lists the local NSD devices, reporting to the site's
// scripts in one colon-separated line and its exit status.
#pragma once

#include <cstdio>

#include "classes/basic/Errno.h"
#include "nsd/NsdDescFormat.h"

// The last counter handed out, one host-order word; tests point it
// elsewhere.
extern const char* nsdLockFilePath;   // "/var/karv/tmp/.nsdLockFile"

// A new disk id: this host's id with its halves exchanged and a counter
// that only grows on this node (reasons 1101-1107).
Errno makeNsdId(NsdId* id, int* reason);

// The tool's main: the output line on out, the exit status returned.
int vrpreparedisk(int argc, char** argv, FILE* out);
