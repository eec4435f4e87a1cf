// Interim entry points of the recovery log (see LogInit.h).
#include "log/LogInit.h"

void LogConfig::classInit() {}
void LogWrapHelper::classTerm() {}
