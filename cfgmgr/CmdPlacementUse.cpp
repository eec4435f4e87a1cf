// The command service's pin of the file system a command names: vrcrfs
// makes the object when none exists; every other command also has its
// mount options read, and a pin that fails prints why.
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdPlacement.h"
#include "stripe/StripeGroupTable.h"

namespace {

constexpr int CmdCreateFS = 1;
constexpr int PinFlags = SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC;
constexpr const char* DevPrefix = "/dev/";

}  // namespace

Errno cmdUseStripeGroup(const char* name, int code, int fd, StripeGroup** fs)
{
  *fs = nullptr;
  if (std::strncmp(name, DevPrefix, std::strlen(DevPrefix)) == 0)
    name += std::strlen(DevPrefix);
  if (code != CmdCreateFS)
    return StripeGroupCfg::useAndVerifyStripeGroup(fs, name, fd, PinFlags);
  Errno rc = StripeGroupCfg::useStripeGroup(fs, name, nullptr, 0, PinFlags, -1);
  if (rc != E_OK) {
    printErrnoMsg(fd, rc, nullptr);
    *fs = nullptr;
  }
  return rc;
}

void cmdEndUse(StripeGroup* fs)
{
  if (fs != nullptr)
    fs->EndUse();
}
