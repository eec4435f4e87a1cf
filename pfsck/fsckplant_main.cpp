// A test tool that damages one directory block of an unmounted file system
// straight in a disk file.  dirdel takes the named entry out of the block as
// the directory code would take it out, so that the block stays consistent
// and only the tree loses the name; dirchain points the hash chain that
// holds the name into the hash table itself, so that the header still
// checks and only a search of that chain finds the block damaged.  The
// layout words come from the descriptor (as `vrdbfs desc` prints them);
// fsck_plant.sh finds the block.
//   fsckplant dirdel|dirchain DISKFILE SECTOR ATOMICSECTOR SUBBLOCK DIRSUBBLOCKS ALIGNSHIFT NAME
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/names/DirLayout.h"
#include "fs/names/Direct.h"
#include "stripe/StripeGroupDesc.h"

namespace {

int usage()
{
  std::fprintf(stderr, "usage: fsckplant dirdel|dirchain DISKFILE SECTOR ATOMICSECTOR SUBBLOCK "
                       "DIRSUBBLOCKS ALIGNSHIFT NAME\n");
  return 2;
}

// Changes the named entry's place in one block: (block view, name, its
// folded hash) to the error of the change.
using Damage = Errno (*)(Direct& d, const char* name, uint32_t folded);

Errno deleteEntry(Direct& d, const char* name, uint32_t folded)
{
  unsigned short start = 0;
  short len = 0, total = 0;
  long long overflow = 0;
  Errno e = d.dquery(name, folded, nullptr, &start, &len, &total, &overflow);
  return e == E_OK ? d.ddelete(name, folded, start, total) : e;
}

Errno breakChain(Direct& d, const char* name, uint32_t folded)
{
  Errno e = d.dsearch(name, folded, nullptr, nullptr, nullptr);
  if (e == E_OK)
    d.setSlotRef(d.hashInternal(folded), d.offsetToRef(d.hashTabOffset()));
  return e;
}

int plant(char** a, Damage damage)
{
  const char* file = a[0];
  long long sector = std::atoll(a[1]);
  StripeGroupDesc desc;
  desc.metadataAtomicSectorSize = std::atoi(a[2]);
  desc.subblockSize = std::atoi(a[3]);
  desc.dirAlignmentShift = std::atoi(a[5]);
  DirLayout layout;
  layout.init(&desc, std::atoi(a[4]));
  const char* name = a[6];
  if (sector < 0 || layout.dirBlockSize <= 0 || layout.dirBlockSize > (1 << 24))
    return usage();
  int fd = open(file, O_RDWR);
  if (fd < 0) {
    std::perror(file);
    return 1;
  }
  std::vector<char> block(layout.dirBlockSize);
  off_t at = (off_t)sector * 512;
  if (pread(fd, block.data(), block.size(), at) != (ssize_t)block.size()) {
    std::fprintf(stderr, "fsckplant: cannot read the block at sector %lld\n", sector);
    return 1;
  }
  Direct d;
  Errno e = d.dinitContig(&layout, nullptr, FileUID{-1, GenNum::of(0xFFFFFFFF), 0}, 0,
                          block.data(), (int)block.size(), 1);
  if (e == E_OK)
    e = damage(d, name, foldName(name));
  if (e != E_OK) {
    std::fprintf(stderr, "fsckplant: no entry \"%s\" in the block at sector %lld (%d)\n", name,
                 sector, e);
    return 1;
  }
  if (pwrite(fd, block.data(), block.size(), at) != (ssize_t)block.size() || fsync(fd) != 0) {
    std::perror(file);
    return 1;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 9)
    return usage();
  if (std::strcmp(argv[1], "dirdel") == 0)
    return plant(argv + 2, deleteEntry);
  if (std::strcmp(argv[1], "dirchain") == 0)
    return plant(argv + 2, breakChain);
  return usage();
}
