// The table of the one-command programs and their common main.
#include "cfgmgr/OneCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cfgmgr/CmdClient.h"
#include "classes/basic/MsgCatalog.h"

namespace {

const OneCommand commands[] = {
    {"vrcrfs", 1, devArgv1, chkNone, false},        {"vrdelfs", 3, devArgv1, chkNone, false},
    {"vrlsfs", 4, devArgv1, chkNone, true},         {"vrchfs", 5, devArgv1, chkNone, true},
    {"vradddisk", 6, devArgv1, chkNone, false},     {"vrdeldisk", 7, devArgv1, chkNone, false},
    {"vrrpldisk", 8, devArgv1, chkNone, false},     {"vrchdisk", 9, devArgv1, chkNone, true},
    {"vrlsdisk", 10, devArgv1, chkNone, true},      {"vrfsck", 11, devArgv1, chkNone, true},
    {"vrrestripefs", 13, devArgv1, chkNone, true},  {"vrdbfs", 15, devArgv1, chkNone, false},
    {"vrdf", 17, devArgv1, chkNone, true},          {"vrquotaon", 18, devEmpty, chkNone, true},
    {"vrquotaoff", 19, devEmpty, chkNone, true},
    {"vrlsquota", 20, devEmpty, chkQuotaIdentity, true},
    {"vrrepquota", 21, devEmpty, chkNone, true},    {"vredquota", 22, devEmpty, chkNone, true},
    {"vrcheckquota", 23, devEmpty, chkNone, true},  {"vrstatus", 24, devEmpty, chkNone, false},
    {"vrctl", 26, devEmpty, chkNone, false},        {"vrchpool", 27, devEmpty, chkNone, false},
    {"vrdefragfs", 29, devArgv1, chkNone, true},    {"vrlsmgr", 30, devEmpty, chkNone, false},
    {"vrchmgr", 31, devEmpty, chkNone, false},      {"vrdsh", 32, devEmpty, chkNone, true},
    {"vrcrsnapshot", 33, devArgv1, chkNone, true},  {"vrdelsnapshot", 34, devArgv1, chkNone, true},
    {"vrressnapshot", 35, devArgv1, chkNone, true}, {"vrlssnapshot", 36, devArgv1, chkOneArg, true},
    {"vrdefquotaon", 37, devEmpty, chkNone, true},  {"vrdefquotaoff", 38, devEmpty, chkNone, true},
    {"vrdefedquota", 39, devEmpty, chkNone, true},
    {"vrsnaplatest", 41, devArgv1, chkSnapLatest, true},
    {"vrsnapdircmd", 42, devArgv1, chkSnapLatest, true},
    {"vrctlfs", 45, devArgv1, chkNone, false},
};

constexpr int QUOTA_WORDS_MAX = 52;
constexpr int QUOTA_GROUPS_MAX = 32;

// vrlsquota: the program's words, then the caller's user id, group ids and
// group count, so that the daemon knows who asks.  0, or the error.  A
// caller without supplementary groups sends its user id and a count of 0:
// ending there would report success for a listing never asked for.
int runQuotaWithIdentity(ClientConnection* conn, const OneCommand* cmd, int argc, char** argv)
{
  gid_t groups[QUOTA_GROUPS_MAX];
  int n = getgroups(QUOTA_GROUPS_MAX, groups);
  if (n < 0) {
    int e = errno;
    std::perror(argv[0]);
    return e;
  }
  if (argc + n + 1 > QUOTA_WORDS_MAX) {
    errno = E2BIG;
    std::perror(argv[0]);
    return E2BIG;
  }
  static char words[QUOTA_WORDS_MAX + 1][20];
  char* av[QUOTA_WORDS_MAX + 2];
  int ac = 0;
  for (; ac < argc; ac++)
    av[ac] = argv[ac];
  std::snprintf(words[0], 20, "%u", (unsigned)getuid());
  av[ac++] = words[0];
  for (int i = 0; i < n; i++) {
    std::snprintf(words[i + 1], 20, "%u", (unsigned)groups[i]);
    av[ac++] = words[i + 1];
  }
  std::snprintf(words[n + 1], 20, "%u", (unsigned)n);
  av[ac++] = words[n + 1];
  av[ac] = nullptr;
  return runCommand(conn, cmd->code, "", ac, av, nullptr);
}

}  // namespace

const OneCommand* findOneCommand(const char* program)
{
  for (const OneCommand& c : commands)
    if (!std::strcmp(c.program, program))
      return &c;
  return nullptr;
}

bool oneCommandAllowed(const OneCommand* cmd, bool root, int argc, char** argv)
{
  if (root)
    return true;
  // Only the programs with a check of their own are for ordinary users
  // (installed set-uid root); the others are root's alone.
  switch (cmd->check) {
    case chkOneArg:
      return argc <= 2;
    case chkSnapLatest:
      return argc <= 2 || (argc == 3 && !std::strcmp(argv[2], "-q"));
    case chkQuotaIdentity:
      return true;
    default:
      return false;
  }
}

int oneCommandMain(const char* program, int argc, char** argv)
{
  InitPelorNLS();
  const OneCommand* cmd = findOneCommand(program);
  if (cmd == nullptr)
    return 22;
  // The real user id: a set-uid program runs with root's effective one.
  if (!oneCommandAllowed(cmd, getuid() == 0, argc, argv)) {
    errno = EPERM;
    std::perror(argv[0]);
    return 1;
  }
  ClientConnection conn;
  connectToDaemon();
  int rc;
  if (cmd->check == chkQuotaIdentity) {
    rc = runQuotaWithIdentity(&conn, cmd, argc, argv);
  } else {
    const char* device = cmd->device == devArgv1 && argc > 1 ? argv[1] : "";
    rc = runCommand(&conn, cmd->code, device, argc, argv, nullptr);
  }
  rc = finishCommand(&conn, rc);
  // The daemon stopped in the middle of the command: said, not left to the
  // exit status alone.
  if (conn.endedEarly) {
    std::fprintf(stderr, "%s", CatGets(1, 4, "Lost connection to file system daemon.\n"));
    sayLostManager(&conn);
  }
  if (rc == 38)
    std::fprintf(stderr, "%s: this command is not served by the daemon yet\n", argv[0]);
  if (rc != 0 && cmd->qxRule && adminNameExitCode(&conn, argv))
    return 1;
  return exitStatusOf(rc);
}
