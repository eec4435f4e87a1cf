// A test client of the file-identification command, which has no command
// program of its own: posts command 44 for the file system named first,
// with the remaining words ("-F DescFile") as its command line, prints the
// files it finds and exits with the daemon's result.
#include "cfgmgr/CmdClient.h"

int main(int argc, char** argv) { return runTestClient(44, argc, argv); }
