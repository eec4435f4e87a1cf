// Interim start-up of the disk scheduler (see DiskSchedInit.h).
#include "disk/DiskSchedInit.h"

void DiskSched::classInit() {}
void DiskSched::resetIOCountDetail() {}
