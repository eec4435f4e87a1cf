// Interim start-up of the token manager (see TMInit.h).
#include "tm/TMInit.h"

Errno TMInit() { return E_OK; }
