// The ready sequence: opens the daemon once the configuration manager is
// known (receive on, manager installed, ready script, remounts, ready word,
// mount helper woken, up script, "karvd ready").
#pragma once

#include "classes/basic/NodeAddr.h"

void ServerReady(NodeAddr manager);

// The mount helper's pid file, in the daemon's own directory.
constexpr const char* MountHelperPidFile = "/var/karv/tmp/karvmnthelp.pid";

// Reads the mount helper's pid from path and sends it SIGUSR1.  The file is
// opened without following a symbolic link and trusted only when the opened
// file is a regular file that only the super-user can write (owned by root,
// not writable by group or others) in a directory of the same kind.  True
// when the signal was sent.
bool signalMountHelper(const char* path);
