// Interim entry points of the subsystems that the control command calls and
// that are not built yet; each owner replaces its own.
#include "karvd/ControlCommand.h"
#include "karvd/ConfigSettings.h"

// The disk server's re-read is not built: not supported.
__attribute__((weak)) Errno nsdReReadConfig() { return (Errno)38; }
