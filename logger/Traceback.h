// Tracebacks: the register dump, the frame-pointer walk of one thread, and
// the traceback of a failed assertion.  Every address is checked against
// the readable ranges before it is read, so a corrupt frame chain ends the
// walk instead of faulting a second time.
#pragma once

#include <cstdint>

// The registers a traceback needs, from a signal context (ucontext_t) or
// from the kernel's saved state of a sleeping thread.
struct TracebackRegs {
  uintptr_t rip = 0, rbp = 0, rsp = 0;
};

// Instruction address of a signal context; the link address is -1 (the
// processor has no link register).
void GetIARegisters(const void* context, uintptr_t* instruction, uintptr_t* link);
void PrintRegisters(const void* context);
// The traceback of one thread to its debug output (toDebugOutput), else
// into buffer (its capacity is the length of the text it holds on entry),
// else on standard error.  Without a context the registers come from the
// kernel's saved state of thread (null: the caller).
void PrintTraceback(const void* context, char* buffer, const void* thread, int toDebugOutput,
                    int full, int reserved);
void cxiThreadTraceDump(const void* thread, const void* context);
// "*** Assert exp(...)" and the symbolised return addresses of the caller.
void dump_trace_back(const char* expression, const char* file, int line);

// The number of argument words shown for a function: the commas of its
// demangled parameter list plus one, at least 8.
int traceArgWords(const char* name, bool pcValid);
