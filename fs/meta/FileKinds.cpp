// What the daemon and the kernel module alike decide from an inode: its
// update flags in memory order (the reverse of their order on disk), and
// whether it is one of the file system's quota or attribute files.
#include "fs/meta/FileMetadata.h"
#include "stripe/StripeGroupDesc.h"

namespace {
constexpr int N_INODE_FLAGS = 5;
}  // namespace

uint32_t inodeFlagsToMemory(int diskFlags)
{
  uint32_t m = 0;
  for (int i = 0; i < N_INODE_FLAGS; i++)
    if (diskFlags & (1 << i))
      m |= 1u << (N_INODE_FLAGS - 1 - i);
  return m;
}

int inodeFlagsToDisk(uint32_t memFlags) { return (int)inodeFlagsToMemory((int)memFlags); }

// The quota and extended-attribute files of the descriptor or of a snapshot.
bool isDescriptorMetadataFile(const StripeGroupDesc& d, int inode)
{
  if (inode == d.userQFInode || inode == d.groupQFInode || inode == d.xAttrFileInode)
    return true;
  for (int i = 0; i < d.nSGSnapItems && d.snapDataP != nullptr; i++) {
    const SGSnapData& s = d.snapDataP[i];
    if (inode == s.snapXAttrFileInode || inode == s.snapUserQFInode ||
        inode == s.snapGroupQFInode)
      return true;
  }
  return false;
}
