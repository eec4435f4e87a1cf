// Weak interim body of NsdGroupInterim.h.
#include "nsd/NsdGroupInterim.h"

__attribute__((weak)) int NsdJoinGroup() { return 0; }
