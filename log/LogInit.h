// Entry points of the recovery log that the daemon's start-up and shutdown
// call: the record registry's class initialiser, and the log-wrap helpers,
// whose body comes with the log's wrap (until then it does nothing).
#pragma once

#include "log/LogConfig.h"

class LogWrapHelper {
 public:
  // Stops the log-wrap helper threads.  Interim: none runs.
  static void classTerm();
};
