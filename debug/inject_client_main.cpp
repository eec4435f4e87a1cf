// A test client of the fault injector, which has no command program of
// its own: posts command 28 for the file system named first, with the
// remaining words as the injector's command line, relays the dialogue on
// standard input and output and exits with the daemon's result.
#include "cfgmgr/CmdClient.h"

int main(int argc, char** argv) { return runTestClient(28, argc, argv); }
