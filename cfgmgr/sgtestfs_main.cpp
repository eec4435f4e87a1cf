// sgtestfs: writes a file system of two "file" disks into a folder for the
// tests of real daemons, as creating a file system would leave its disks
// (labels and descriptor copies), and prints its disks= option value
// (each disk with its driver type).
//   sgtestfs NAME DIR
#include <cstdio>

#include "disk/DiskTestEnv.h"
#include "stripe/SGTestFS.h"
#include "stripe/StripeGroupDesc.h"

static const char* fsName;
static const char* fsDir;

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: sgtestfs NAME DIR\n");
    return 2;
  }
  fsName = argv[1];
  fsDir = argv[2];
  diskTestMain([](void*) {
    TestFS fs(2, {}, fsName, fsDir);
    // No recovery log: the descriptor alone holds no log a manager could
    // replay, and a file system that no node has mounted needs none.
    StripeGroupDesc& d = fs.sg->sgDesc;
    delete[] d.logDataP;
    d.logDataP = nullptr;
    d.nLogDataItems = 0;
    Errno e = fs.sg->sgDesc.writeSGDesc(fs.sg, SGDescWriteAll);
    if (e == E_OK)
      std::printf("%s:file;%s:file\n", fs.paths[0].c_str(), fs.paths[1].c_str());
    std::fflush(stdout);
    diskTestEnd(e == E_OK && !testing::Test::HasFailure() ? 0 : 1);
  });
}
