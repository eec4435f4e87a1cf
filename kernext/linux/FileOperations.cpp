// The data-management unmount entry of the operations table: see
// FileOperations.h.
#include "kernext/linux/FileOperations.h"

#include "classes/basic/Errno.h"

int zeltDmUnmountEvent(...) { return E_NOSYS; }
