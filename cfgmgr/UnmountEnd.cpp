// The wait for an unmount's end (see the header): the node's mount table
// tells whether Linux still has a mount of the file system.
#include "cfgmgr/UnmountEnd.h"

#include <mntent.h>

#include <cstring>

#include "classes/basic/HiResTime.h"
#include "stripe/StripeGroup.h"
#include "tasking/Thread.h"

namespace {

constexpr const char* MountTable = "/proc/self/mounts";
constexpr const char* MountType = "fuse.karv";
constexpr double PollSeconds = 0.1;

// Whether an entry of the node's mount table matches; true when the table
// cannot be read.
template <typename Match>
bool mountTableLists(Match match)
{
  FILE* f = setmntent(MountTable, "r");
  if (f == nullptr)
    return true;
  bool listed = false;
  while (mntent* m = getmntent(f))
    if (match(*m)) {
      listed = true;
      break;
    }
  endmntent(f);
  return listed;
}

const char* withoutDevPrefix(const char* name)
{
  return std::strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

// True while the mount table lists a mount of the file system (or cannot be
// read: then nothing is waited for).
bool listedMount(const char* name)
{
  return mountTableLists([&](const mntent& m) {
    return std::strcmp(m.mnt_type, MountType) == 0 &&
           std::strcmp(withoutDevPrefix(m.mnt_fsname), withoutDevPrefix(name)) == 0;
  });
}

}  // namespace

bool mountPointListed(const char* dir)
{
  return mountTableLists([&](const mntent& m) { return std::strcmp(m.mnt_dir, dir) == 0; });
}

void awaitUnmountEnd(StripeGroup* sg, int ownUses)
{
  // Only a mount of this node that Linux has let go is waited for; other
  // uses answer at once, as before.
  if (!sg->isMounted() || listedMount(sg->nameP))
    return;
  HiResTime until = HiResTime::now() + HiResTime(double(UnmountEndSeconds));
  while ((sg->isMounted() || sg->getUseCount() > ownUses) && !listedMount(sg->nameP) &&
         HiResTime::now() < until)
    Thread::delayFor(HiResTime(PollSeconds), 0, "waiting for the end of an unmount");
}
