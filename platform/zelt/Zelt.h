// The user library's per-file and per-file-system calls, as programs call
// them: each hands its command and records to the module through the
// control device and answers 0, or -1 with errno set to the module's
// answer (EINVAL for the two answers of -1 itself).
#pragma once

// The command on the file open on fd; arg1 is the command's record, arg2
// its second address (a result word or a reason record), either may be null.
int vrfattr(int fd, int command, void* arg1, void* arg2);
// The command on the file system and snapshot that the handle names.
int vrfsattr(int command, void* handle);
