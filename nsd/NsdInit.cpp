// Interim start-up and shutdown of network shared disks (see NsdInit.h).
#include "nsd/NsdInit.h"

Errno nsdInit() { return E_OK; }
void nsdTerm() {}
