// Interim token-storage reclaim (see the header).
#include "tm/ReclaimInterim.h"

__attribute__((weak)) void ReclaimIfNeeded(int, unsigned int) {}
