// Interim bodies of the kernel calls in KernelCallsInterim.h.
#include "tasking/KernelCallsInterim.h"

#include "classes/basic/Errno.h"

// Each body ignores its arguments and returns at once; kxSaveThreadInfo alone reports an error,
// since it leaves regs unfilled.
__attribute__((weak)) int kxSetTraceLevel(int, int) { return 0; }
__attribute__((weak)) int kxTrace(int) { return 0; }
__attribute__((weak)) int kxRegisterKARVDaemon(int) { return 0; }
__attribute__((weak)) int kxSaveThreadInfo(int, void*) { return E_NOSYS; }
__attribute__((weak)) int kxSetCommState(int) { return 0; }
