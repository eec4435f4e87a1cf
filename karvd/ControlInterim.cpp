// Interim entry points of the subsystems that the control command calls and
// that are not built yet; each owner replaces its own.
#include "karvd/ControlCommand.h"
#include "karvd/ConfigSettings.h"

// No sync watchdog exists yet: nothing is started.
__attribute__((weak)) void startSyncWatchdog() {}
