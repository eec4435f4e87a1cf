// A file system's mount options as the site's administration database
// keeps them (the administration script "qxcommon getEFOptions").
#pragma once

#include "classes/basic/Errno.h"

constexpr int EF_OPTIONS_MAX = 2048;

// Fills options (room for EF_OPTIONS_MAX bytes) with the file system's
// option string and, when mountPoint is not null, its mount point (both
// empty on failure).  0 when the database knows the file system, else an
// error, with its messages on sock (negative: the daemon's standard error).
Errno getEFOptions(const char* device, char* options, int sock, char* mountPoint);
