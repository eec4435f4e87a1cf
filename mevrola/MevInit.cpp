// Interim start-up of the metadata-controller interface (see MevInit.h).
#include "mevrola/MevInit.h"

void RegisterTARNMevMailboxes() {}
Errno mevInitMevrola() { return E_OK; }
