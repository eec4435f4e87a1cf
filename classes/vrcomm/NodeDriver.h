// The driver that the per-node test programs share: their common options,
// the RPC layer's start with output on standard output, and the loop that
// runs commands read from a FIFO, each answered by "done <command>".
#pragma once

#include "classes/basic/Errno.h"

struct NodeDriver {
  const char* usage = "";   // the usage line, shown on a bad option
  // The getopt letters: -n NODEFILE, -f FIFO, -p PORT and -i DIR, where they
  // stand here, are handled by ndParseOptions, the others by option.
  const char* options = "n:f:";
  // An option of the program's own; false: a bad value (already reported).
  bool (*option)(int opt, const char* arg) = nullptr;
  // One command with the rest of its line; false: an unknown command.
  bool (*command)(const char* cmd, char* rest) = nullptr;
  void (*quit)() = nullptr;  // runs before "done quit"
  bool waitWithoutFifo = false;  // no -f: serve for ever instead of failing
  const char* fifo = nullptr;    // -f
};

// Parses the options of d.options; 0, or the exit code 2.
int ndParseOptions(NodeDriver& d, int argc, char** argv);

// Standard output line-buffered and the dump stream of this thread (and
// with THREADOUTPUT of the RPC threads); then the RPC layer.
Errno ndStartRpc(bool threadOutput);

// Runs the commands of the FIFO until its end; the program's exit code.
int ndCommandLoop(const NodeDriver& d);
