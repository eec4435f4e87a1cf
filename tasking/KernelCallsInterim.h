// Kernel calls that the diagnostics make, declared here until the
// kernel-call wrappers arrive; their interim bodies (weak, so the real
// wrappers replace them) make no request.
#pragma once

// Code 21: one trace class's level.  Interim: 0.
int kxSetTraceLevel(int traceClass, int level);
// Code 11: kernel-side trace option.  Interim: 0.
int kxTrace(int option);
// Code 1: registers (pid > 0) or unregisters (-1, -2) the daemon.  Interim: 0.
int kxRegisterKARVDaemon(int pid);
// Code 67: saved register state of a sleeping thread.  Interim: 109, the
// registers of another thread cannot be had.
int kxSaveThreadInfo(int kernelThreadId, void* regs);
// Code 15: whether the daemon's message queue exists (1) or not (0).
// Interim: 0.
int kxSetCommState(int state);
