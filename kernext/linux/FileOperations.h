// The module's file operations of the operations table that come with the
// file operations; until then each refuses cleanly with E_NOSYS.  The mount
// operations are in MountOps.h.
#pragma once

int zeltOpNotYet();

int zeltDmUnmountEvent(...);
