// The host program's own interface: settings taken before the module is
// loaded, loading and unloading the module, and what tests look at.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// The control-device path (default "/dev/qd0"); set before the module loads.
void setDevicePath(const std::string& path);
const std::string& devicePath();

// Loads the module from a shared library and runs its load entry: 0, or -1
// with the reason in *why.
int loadModule(const std::string& path, std::string* why);
// Unloads it (its unload entry runs phase 2); refused with EBUSY while the
// module is in use (a daemon session holds a use).
int unloadModule();
int moduleUseCount();
// Ends the daemon registered with the module, if any, as a node that stops
// ends it: its orderly shutdown (SIGTERM), by SIGKILL past the wait.  True
// once the module's daemon-death path has run for it.
bool endDaemon(std::chrono::milliseconds wait);
// Sends SIGTERM to the process of a process descriptor and SIGKILL when it
// has not ended within the wait: false when it took the second.
bool endProcess(int pidfd, std::chrono::milliseconds wait);

// The trace stand-in: records go to this file when one is set.
void setTraceFile(const std::string& path);
uint64_t traceRecordCount();
uint64_t traceFlushCount();
// Hook ids of the latest records, oldest first (at most 4096 are kept).
std::vector<uint32_t> recentTraceHooks();
void clearRecentTraceHooks();

// The kernel processes the layer runs, for checks (pinned-memory handles,
// page-out marks).
int pinnedHandleCount();

// Set on the layer's periodic flush thread (cxiIsKupdateThread).
extern thread_local bool kupdateThread;

}  // namespace host
