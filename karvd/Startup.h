// The daemon's process entry and ordered start-up: the command line, the
// initial thread's work (trace device, root check, control device, old
// segment, configuration, segment, queue, signals, page pool, kernel
// registration, mailboxes), the thread system taking the initial thread
// over, and the "Daemon startup" thread that brings the subsystems up.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/HiResTime.h"
#include "logger/ErrorLogSegment.h"

extern int ServerHasStarted;       // 1 once the ready sequence remounted
extern HiResTime launchTime;

// karvd_path: logger/ErrorLogSegment.h.

// The command line: -d directory, -f file name, -ns (no file); each argument
// compared whole, a later one overriding an earlier, -d or -f as the last
// argument ignored, anything else ignored.
struct DaemonArgs {
  const char* configDir = "/var/karv/etc";
  const char* fileName = "karv.cfg";   // null with -ns
};
DaemonArgs parseDaemonArgs(int argc, char** argv);

// The session id: the low 16 bits of the launch seconds joined with the
// process id shifted left by 16.
uint32_t makeSessionId(uint32_t launchSeconds, int pid);

// A "tasking" trace record of one start-up step.
void TraceStartup(const char* text);
// Installs the dump command's sections of the layers above tasking.
void InstallDumpSections();

// Opens the control device, takes the kernel boundary, maps the thread-stack
// area and records the initial thread's kernel id; 0 or the error number
// (the device is then closed again).
int cxiInitDaemon();
// Pins the daemon's memory where the platform needs it: nothing on Linux.
void PinMaster();

// The steps of the process entry after the trace device; never returns.
[[noreturn]] void mainBody(int argc, char** argv);
// The segment, the pools, the session, the queue and the signals.
void InitMainProcess(const char* programName, uintptr_t* poolLow, uintptr_t* poolHigh);
// The initial thread once the thread system runs; never returns.
void MainThreadBody(void* arg);
// Body of the thread "Daemon startup".
void CreateThreads(void* arg);
