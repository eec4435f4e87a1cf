// The command service's pin of the file system a command names and the
// choice of the node that runs it: vrcrfs makes the object when none
// exists; every other command also has its mount options read, and a pin
// that fails prints why.  The file system's manager runs the command; when
// it has none, one is appointed (and takes the file system over).
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdPlacement.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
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

Errno cmdFindManager(StripeGroup* fs, Errno prevErr, int flags, bool* local)
{
  // The manager incarnation of this command's previous attempt, which a
  // retry must not ask again.
  static thread_local uint32_t changeCount = 0;
  *local = true;
  if (fs == nullptr)
    return prevErr;
  SGMgrData* m = SGMgrData::of(fs);
  if (m == nullptr)
    return E_NOMEM;
  int32_t mgr = -1;
  m->clientMutex.acquire();
  Errno rc = m->sgm_rpc_start(&mgr, &changeCount, prevErr, flags);
  m->clientMutex.release();
  if (rc == E_OK)
    *local = mgr == myNodeAddr;
  return rc;
}
