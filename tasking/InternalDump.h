// The internal dump: the whole daemon state written into a new file when a
// fatal signal or a file-system panic happens.
#pragma once

#include <cstddef>

// The dump holds the daemon's whole state, so its default place is in the
// daemon's own tree, never a name in /tmp that anyone could take first.
constexpr const char* DEFAULT_DUMP_DIRECTORY = "/var/karv/dumps";

// The dump file's name: "<dir>/internaldump.<y>.<m>.<d>.<h>.<m>.<s>.<reason>.<pid>.<node>".
void internalDumpFileName(char* buf, size_t len, const char* directory, const char* reason);

// True when the directory (made with mode 0700 when missing) is a directory
// of this process's user that no group or other user can write.
bool privateDumpDirectory(const char* directory);

// Writes the dump command "all" into a new file of that name (an existing
// file or link is neither followed nor overwritten), in a private directory
// only.  A file that cannot be created is skipped (trace record only).
void PrintInternalDataStructures(const void* context, const char* reason, const char* directory,
                                 void* extra);
