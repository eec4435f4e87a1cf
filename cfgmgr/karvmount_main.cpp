// karvmount: the mount helper (cfgmgr/MountHelper.h).
#include "cfgmgr/MountHelper.h"

int main(int argc, char** argv) { return karvmountMain(argc, argv); }
