// vrpreparedisk: prepares devices as network shared disks for the site's
// administration scripts (see nsd/PrepareDisk.h).
#include "nsd/PrepareDisk.h"

int main(int argc, char** argv)
{
  return vrpreparedisk(argc, argv, stdout);
}
