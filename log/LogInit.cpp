// Interim entry point of the log-wrap helpers (see LogInit.h).
#include "log/LogInit.h"

void LogWrapHelper::classTerm() {}
