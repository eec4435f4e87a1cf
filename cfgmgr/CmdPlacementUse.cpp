// The command service's pin of the file system a command names and the
// choice of the node that runs it: vrcrfs makes the object when none
// exists; every other command also has its mount options read, and a pin
// that fails prints why.  The file system's manager runs the command; when
// it has none, one is appointed (and takes the file system over).
#include <cctype>
#include <cstring>

#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/CmdPlacement.h"
#include "cfgmgr/CreateFS.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "stripe/StripeGroupTable.h"

namespace {

constexpr int CmdCreateFS = 1;
constexpr int PinFlags = SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC;
constexpr const char* DevPrefix = "/dev/";
constexpr Errno E_PRINTED = 216;   // the reason has been printed
constexpr size_t MaxNewNameLen = 255;

// A new file system's name becomes a device file on every node and a word
// of the administration database: one path component of letters, digits,
// ".", "_" and "-", not beginning with "." or "-".
bool isFileSystemName(const char* name)
{
  size_t n = std::strlen(name);
  if (n == 0 || n > MaxNewNameLen || name[0] == '.' || name[0] == '-')
    return false;
  for (size_t i = 0; i < n; i++)
    if (!std::isalnum((unsigned char)name[i]) && std::strchr("._-", name[i]) == nullptr)
      return false;
  return true;
}

}  // namespace

Errno cmdUseStripeGroup(const char* name, int code, int fd, StripeGroup** fs)
{
  *fs = nullptr;
  if (std::strncmp(name, DevPrefix, std::strlen(DevPrefix)) == 0)
    name += std::strlen(DevPrefix);
  if (code != CmdCreateFS) {
    // Refused before a file-system object of that name is made.
    if (refuseControlCharacters(name, fd) != E_OK)
      return E_PRINTED;
    return StripeGroupCfg::useAndVerifyStripeGroup(fs, name, fd, PinFlags);
  }
  // Refused before any manager is appointed for it; an option in its place
  // is a call for the usage.
  if (!isFileSystemName(name)) {
    if (name[0] == '-')
      usageVRCRFS(fd, const_cast<char*>("vrcrfs"));
    else
      eprintf(fd, 0, 0, "'%s' is not a valid file system name.\n", name);
    return E_PRINTED;
  }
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
