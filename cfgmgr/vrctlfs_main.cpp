// vrctlfs: a one-command program (cfgmgr/OneCommand.h).
#include "cfgmgr/OneCommand.h"

int main(int argc, char** argv) { return oneCommandMain("vrctlfs", argc, argv); }
