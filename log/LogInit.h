// Entry points of the recovery log that the daemon's start-up and shutdown
// call.  Their bodies come with the log; until then they do nothing.
#pragma once

class LogConfig {
 public:
  // Interim: nothing.
  static void classInit();
};

class LogWrapHelper {
 public:
  // Stops the log-wrap helper threads.  Interim: none runs.
  static void classTerm();
};
