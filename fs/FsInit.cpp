// Interim entry points of the file-system layer (see FsInit.h).
#include "fs/FsInit.h"

void KVLShutdownFS() {}
Errno KVLMountFS(StripeGroup*, const char*) { return E_NOSYS; }
void DataShipBuffer::registerMBHandlers() {}
void DataShipBuffer::classInit() {}
