// Interim entry points of the file-system layer (see FsInit.h).
#include "fs/FsInit.h"

void RegisterTARNMailboxes() {}
void createTARNsessionId() {}
void DataShipBuffer::registerMBHandlers() {}
void DataShipBuffer::classInit() {}
