// Interim entry points of the file-system layer (see FsInit.h).
#include "fs/cache/FsInit.h"

void DataShipBuffer::registerMBHandlers() {}
void DataShipBuffer::classInit() {}
