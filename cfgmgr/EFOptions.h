// A file system's mount options and mount point as the site keeps them
// outside the daemon: the administration script "qxcommon getEFOptions",
// with the node's /etc/fstab as the fall-back.
#pragma once

#include "classes/basic/Errno.h"

constexpr int EF_OPTIONS_MAX = 2048;
constexpr int EF_DISKS_MAX = 1024;

// Where the script's error output is kept for a moment, and the fall-back
// table (settings, so that tests can point them elsewhere).
extern const char* efTempDir;
extern const char* efFstabPath;

// Fills options (room for EF_OPTIONS_MAX bytes) with the file system's
// option string and, when mountPoint is not null, its mount point (both
// empty on failure).  0 when the site knows the file system, else an
// error, with its messages on sock (negative: the daemon's standard error).
Errno getEFOptions(const char* device, char* options, int sock, char* mountPoint);
// The same from the fall-back table: an entry of type "zelt" for device.
Errno getEFOptionsFromFile(const char* device, char* options, int sock, char* mountPoint);
// The value of the "disks=" option (room for EF_DISKS_MAX bytes; empty
// without one).
Errno getEFDiskList(const char* device, char* disks, int sock);
// The mount point of a script output line: the text before its last ':',
// without trailing white space; empty unless the line starts with '/'.
void parseMountpoint(char* line, char* mountPoint);
