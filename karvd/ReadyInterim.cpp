// Weak interim body of ReadyInterim.h.
#include "karvd/ReadyInterim.h"

__attribute__((weak)) void ServerReady(int32_t) {}
