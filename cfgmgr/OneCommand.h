// The one-command programs: each main hands its own command code and
// argument words to the daemon through the client library and exits with
// the daemon's result.
#pragma once

enum OneCmdDevice { devEmpty, devArgv1 };
enum OneCmdCheck { chkNone, chkOneArg, chkSnapLatest, chkQuotaIdentity };

struct OneCommand {
  const char* program;
  int code;
  OneCmdDevice device;
  OneCmdCheck check;
  bool qxRule;           // 1 on failure when run under a "qx" name
};

// The program's row, or null.
const OneCommand* findOneCommand(const char* program);
// False when a caller who is not root passes words the row does not allow.
bool oneCommandAllowed(const OneCommand* cmd, bool root, int argc, char** argv);
// The whole main of the named program.
int oneCommandMain(const char* program, int argc, char** argv);
