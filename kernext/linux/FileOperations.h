// The data-management unmount entry of the operations table.  No unmount
// event is raised through the module on these nodes, so the entry refuses
// cleanly with E_NOSYS.  The mount operations are in MountOps.h.
#pragma once

int zeltDmUnmountEvent(...);
