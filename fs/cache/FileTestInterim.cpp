// Interim entry points of the file layer for the console's test
// subcommands (see the header); weak, so that the real ones replace them.
#include "fs/cache/FileTestInterim.h"
#include "fs/cache/FsMount.h"

