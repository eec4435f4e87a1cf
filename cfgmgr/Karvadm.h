// The administration console karvadm: one console command from its command
// line, or commands read interactively.  Some act on the daemon's shared
// segment here, the debug verbs go to the daemon as command 14.
#pragma once

struct KarvadmState {
  const char* programName = "karvadm";
  const char* promptName = "karvadm";
  bool isRoot = false;
};
extern KarvadmState karvadm;

// Executes one console line (changed in place); the command's result (0,
// an error number, or the daemon's result for a daemon verb).
int karvadmExecute(char* line);
// The console's main: one-shot or interactive.
int karvadmMain(int argc, char** argv);

// Whether a daemon whose pid the segment names still runs: the shutdown
// cleans up the segment only when it does not.
bool daemonProcessAlive(int pid);
