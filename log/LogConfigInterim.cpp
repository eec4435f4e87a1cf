// Interim entry point that the log-record registry calls (declared in
// LogConfig.h); weak, so that the update logger replaces it when it is
// built.
#include "log/LogConfig.h"

__attribute__((weak)) void UpdateLoggerClassInit() {}
