// vrlssnapshot on the file system's manager (command 36): every snapshot
// with its id, status and creation time, and with -Q the quota files it
// holds.
#include <cstring>
#include <ctime>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdOutput.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxArgs = 4;
constexpr int MinListFormat = 500;
constexpr Errno E_USAGE = 216;

void usage(int sock, char* program)
{
  eprintf(sock, MsgSet, 41, "Usage: %s Device [-d][-Q]\n", usageProgramName(program));
}

// The status as a listing shows it: a half-made or half-deleted snapshot
// that no command works on any more must be deleted, one left marked for
// restore must be restored.
const char* statusWord(SGSnapStatus st, unsigned exec)
{
  if (!exec && (st == SnapBeingAdded || st == SnapBeingEmptied || st == SnapBeingDeleted))
    return "DeleteRequired";
  if (!exec && st == SnapRestoring)
    return "RestoreRequired";
  return snapStatusName(st);
}

const char* quotaWord(int userQF, int groupQF)
{
  if (userQF != -1 && groupQF != -1)
    return " user;group";
  if (userQF != -1)
    return " user      ";
  return groupQF != -1 ? " group     " : " none      ";
}

}  // namespace

Errno runVRLsSnapshot(int sock, StripeGroup* sg, int argc, char** argv)
{
  if (sg == nullptr) {
    if (argc < 2)
      printCLEM(sock, CLEM_NO_DEVICE);
    usage(sock, argv[0]);
    return E_NODEV;
  }
  if (argc > MaxArgs) {
    printCLEM(sock, CLEM_TOO_MANY_ARGS);
    usage(sock, argv[0]);
    return E_INVAL;
  }
  bool sizes = false, quotas = false;
  for (int i = 2; i < argc; i++) {
    bool d = std::strcmp(argv[i], "-d") == 0, q = std::strcmp(argv[i], "-Q") == 0;
    if (!d && !q) {
      printCLEM(sock, CLEM_BAD_PARAMETER, argv[i]);
      usage(sock, argv[0]);
      return E_USAGE;
    }
    if ((d && sizes) || (q && quotas))
      printCLEM(sock, CLEM_DUP_OPTION, argv[i]);
    sizes |= d;
    quotas |= q;
  }
  Errno e = !sg->isSGMgr() ? Errno(E_NOT_MANAGER)
            : sg->isPanicked() ? Errno(E_PANIC)
            : sg->sgDesc.curFmtVersion < MinListFormat ? Errno(E_FORMAT)
                                                       : Errno(E_OK);
  // The space each snapshot holds is not counted by this daemon.
  if (e == E_OK && sizes)
    e = E_NOSYS;
  if (e != E_OK) {
    printErrnoMsg(sock, e, sg);
    return e;
  }
  cprintf(sock, MsgSet, 42, "Snapshots in file system %s:%s\n", sg->nameP, "");
  cprintf(sock, MsgSet, 44, "%-24s %-9s %-15s %-25s%s%s\n", "Directory", "SnapId", "Status",
          "Created", quotas ? " Quotas    " : "", "");
  for (int i = 0;; i++) {
    int id = -1, uq = -1, gq = -1;
    SGSnapStatus st = SnapInvalid;
    RepDiskAddr da;
    const char* name = nullptr;
    long long t = 0;
    unsigned exec = 0;
    if (sg->getSnapItemViaIndex(i, &id, &st, &da, &name, &t, &exec, &uq, &gq) != E_OK)
      break;
    char created[32] = "";
    time_t tt = (time_t)t;
    if (ctime_r(&tt, created) != nullptr)
      created[std::strcspn(created, "\n")] = '\0';
    cprintf(sock, MsgSet, 47, "%-24s %-9d %-15s %-25s%s%s%s\n", name != nullptr ? name : "", id,
            statusWord(st, exec), created, quotas ? quotaWord(uq, gq) : "", "", "");
  }
  return E_OK;
}
