// The mount helper karvmount: "M" mounts the object through the daemon's
// mount command, making our nodes' mount call when the daemon says go;
// "U" has nothing to do.
#pragma once

// The whole program; its exit status.
int karvmountMain(int argc, char** argv);
