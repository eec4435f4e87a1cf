// The calls a file server of this node (an SMB or NFS server, or the test
// client karvfsclient) makes on the host to serve files of a mount: opens
// with share reservations and oplocks, the wait for a break of its oplocks,
// and NFS reads and writes by path through the module's NFS open cache.
// Each is one control-device request of five argument words, answered 0 or
// an errno; out values come back in words 3 and 4.  What a connection
// opened is closed when the connection ends.
#pragma once

// w0 the mount's device number, w1 the path inside the mount, w2 the Linux
// open flags; out w3 the open's handle.
constexpr unsigned HOST_FS_OPEN = 0x10010;
// w0 handle.
constexpr unsigned HOST_FS_CLOSE = 0x10011;
// w0 handle, w1 command (1 acquire, 2 release, 3 acquire the mode as given,
// 4 release it), w2 share mode 64-127.
constexpr unsigned HOST_FS_SHARE = 0x10012;
// w0 handle, w1 share mode 64-127 the open is to hold (w2 1: release it).
constexpr unsigned HOST_FS_RESERVE = 0x10013;
// w0 handle, w1 access (-1 keep, 0 none, 1 read, 2 write), w2 oplock (-1
// keep, 0 none, 1 shared, 2 exclusive); out w3 the oplock granted.
constexpr unsigned HOST_FS_OPLOCK = 0x10014;
// w0 handle, w1 delegation (0 give back, 1 read, 2 write).
constexpr unsigned HOST_FS_DELEGATE = 0x10015;
// w0 milliseconds to wait (ETIMEDOUT after); out w3 the handle whose oplock
// is broken, w4 the mode to come down to (-1: a delegation is recalled).
constexpr unsigned HOST_FS_WAIT_BREAK = 0x10016;
// w0 device, w1 path, w2 buffer, w3 length, w4 offset; out w3 the bytes
// read or written.
constexpr unsigned HOST_NFS_READ = 0x10018;
constexpr unsigned HOST_NFS_WRITE = 0x10019;
// w0 device, w1 path; out w3 the inode's cached NFS open (0 when none), an
// identity that stays the same while the open stays cached.
constexpr unsigned HOST_NFS_CACHED = 0x1001A;
constexpr unsigned HOST_FS_FIRST = HOST_FS_OPEN, HOST_FS_LAST = HOST_NFS_CACHED;
