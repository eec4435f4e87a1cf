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

// -m: moves the device's file-system descriptor area to the target sector
// (reasons 1201-1211), after saving both descriptors into a file of
// nsdMigrateDir ("/var/karv/tmp") and running the administration script
// nsdAdminScript ("qxcommon" of the installation) with "saveSGDescFile"
// and that file.  Nothing is done when the area already starts there.
extern const char* nsdAdminScript;
extern const char* nsdMigrateDir;
// The first sector an area may start at: the sectors before it hold the
// disk descriptor, the NSD and fence descriptors and the marker.
constexpr int NSD_FIRST_AREA_SECTOR = 8;
Errno migrateDescArea(const char* device, int target, int* reason);

// The tool's main: the output line on out, the exit status returned.
int vrpreparedisk(int argc, char** argv, FILE* out);
