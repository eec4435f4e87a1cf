// karvadm: the administration and debugging console.
#include "cfgmgr/Karvadm.h"

int main(int argc, char** argv) { return karvadmMain(argc, argv); }
