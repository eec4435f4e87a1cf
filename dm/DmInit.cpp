// Interim start-up of data management (see DmInit.h).
#include "dm/DmInit.h"

void RegisterTARNdmMailboxes() {}
Errno dmInitDmapi() { return E_OK; }
