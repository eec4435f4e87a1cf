// Interim start-up of the checker's service (see PfsckInit.h).
#include "pfsck/PfsckInit.h"

void pfsckInitMH() {}
