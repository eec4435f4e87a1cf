// The ready sequence: opens the daemon once the configuration manager is
// known (receive on, manager installed, ready script, remounts, ready word,
// mount helper woken, up script, "karvd ready").
#pragma once

#include "classes/basic/NodeAddr.h"

void ServerReady(NodeAddr manager);

// The mount helper's pid file.
constexpr const char* MountHelperPidFile = "/tmp/karvmnthelp.pid";

// Reads the mount helper's pid from path and sends it SIGUSR1.  The file is
// opened without following a symbolic link and trusted only when the opened
// file is a regular file owned by the super-user.  True when the signal was
// sent.
bool signalMountHelper(const char* path);
