// Interim body of cprintf (CommandOutputInterim.h).
#include "tasking/CommandOutputInterim.h"

__attribute__((weak)) int cprintf(int, int, int, const char*, ...) { return 0; }
