// The internal dump: the whole daemon state written into a new file when a
// fatal signal or a file-system panic happens.
#pragma once

#include <cstddef>

constexpr const char* DEFAULT_DUMP_DIRECTORY = "/tmp/karv";

// The dump file's name: "<dir>/internaldump.<y>.<m>.<d>.<h>.<m>.<s>.<reason>.<pid>.<node>".
void internalDumpFileName(char* buf, size_t len, const char* directory, const char* reason);

// Writes the dump command "all" into a new file of that name (an existing
// file or link is neither followed nor overwritten).  A file that cannot be
// created is skipped (trace record only).
void PrintInternalDataStructures(const void* context, const char* reason, const char* directory,
                                 void* extra);
