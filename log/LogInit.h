// Entry points of the recovery log that the daemon's start-up and shutdown
// call: the record registry's class initialiser, and the log-wrap helpers.
#pragma once

#include "log/LogConfig.h"
#include "log/LogWrapHelper.h"
