// The mount system call of our nodes: the host, which owns the mounts, makes
// a file system of the module appear on a directory (one FUSE session each)
// and takes it away again.  The mount helper and the daemon's unmount path
// call these; each answers 0 or an errno.
#pragma once

// Mounts the module's file system device on mountPoint with the mount
// options text (may be empty); the module's mount operation runs before the
// call returns and its error is the result.
int hostMount(const char* device, const char* mountPoint, const char* options);

// Unmounts the file system mounted on mountPoint; force non-zero unmounts
// it even while files are open.
int hostUnmount(const char* mountPoint, int force);

// The control-device codes of the two calls.  The host answers them itself,
// above the codes of the module's table; only the super-user may make them.
constexpr unsigned HOST_MOUNT_CODE = 0x10001;
constexpr unsigned HOST_UNMOUNT_CODE = 0x10002;
