// Interim entry points of the file-system layer (see FsInit.h).
#include "fs/FsInit.h"

void DataShipBuffer::registerMBHandlers() {}
void DataShipBuffer::classInit() {}
