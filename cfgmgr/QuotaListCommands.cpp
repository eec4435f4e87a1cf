// The commands that show quotas: vrlsquota (one user, a group or the
// caller's groups, or the default limits; an ordinary caller sees only its
// own ids) and vrrepquota (every entry of each file system).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/QuotaCommands.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ParseStr.h"
#include "fs/quota/QuotaEntry.h"
#include "fs/quota/QuotaMgr.h"
#include "fs/quota/QuotaMsgFormat.h"

namespace {

constexpr int MAX_USER_WORDS = 5;
constexpr int MAX_CALLER_GROUPS = 32;

struct ListReply {
  OnOffReply st;
  QuotaInfo info[QUOTA_TYPES];
};
static_assert(sizeof(ListReply) == 136);

void usageList(int fd, const char* prog)
{
  eprintf(fd, 1, 145, "Usage: %s [-u User | -g Group] [-v | -q] [-e]\n", prog);
  eprintf(fd, 1, 146, "         or\n       %s -d {-u | -g}\n", prog);
}

struct ListArgs {
  FlagsQuList f{};
  bool explicitU = false, explicitG = false, explicitD = false, namedGroup = false;
  uint32_t uid = 0, gid = 0;
  uint32_t callerUid = 0;
  uint32_t groups[MAX_CALLER_GROUPS] = {};
  int nGroups = 0;
};

bool isMemberOf(const uint32_t* ids, uint32_t id, int count)
{
  for (int i = 0; i < count; i++)
    if (ids[i] == id)
      return true;
  return false;
}

// The caller's identity words at the end of the vector: uid, K gids, K.
// The number of user words, or -1 when the words do not hold an identity.
int takeIdentity(int argc, char** argv, ListArgs* a)
{
  if (argc < 3 || !quotaAllDigits(argv[argc - 1]))
    return -1;
  long k = std::strtol(argv[argc - 1], nullptr, 10);
  if (k < 0 || k > MAX_CALLER_GROUPS || argc - 3 - k < 0)
    return -1;
  int nUser = argc - 3 - (int)k;
  if (!quotaAllDigits(argv[1 + nUser]))
    return -1;
  a->callerUid = (uint32_t)std::strtoul(argv[1 + nUser], nullptr, 10);
  for (int i = 0; i < k; i++) {
    if (!quotaAllDigits(argv[2 + nUser + i]))
      return -1;
    a->groups[i] = (uint32_t)std::strtoul(argv[2 + nUser + i], nullptr, 10);
  }
  a->nGroups = (int)k;
  return nUser;
}

// The user words; 0, or the result after the message.
Errno listOptions(int fd, const char* prog, char** w, int n, ListArgs* a)
{
  for (int i = 0; i < n; i++) {
    bool hasNext = i + 1 < n && w[i + 1][0] != '-';
    if (!std::strcmp(w[i], "-u")) {
      a->f.u++, a->explicitU = true;
      a->uid = a->callerUid;
      if (hasNext) {
        int64_t id = quotaGetUID(fd, w[++i]);
        if (id < 0)
          return E_INVAL;
        a->uid = (uint32_t)id;
      }
    } else if (!std::strcmp(w[i], "-g")) {
      a->f.g++, a->explicitG = true;
      a->gid = a->nGroups > 0 ? a->groups[0] : 0;
      if (hasNext) {
        int64_t id = quotaGetGID(fd, w[++i]);
        if (id < 0)
          return E_INVAL;
        a->gid = (uint32_t)id;
        a->namedGroup = true;
      }
    } else if (!std::strcmp(w[i], "-v")) {
      a->f.v++;
    } else if (!std::strcmp(w[i], "-q")) {
      a->f.q++;
    } else if (!std::strcmp(w[i], "-e")) {
      a->f.e++;
    } else if (!std::strcmp(w[i], "-d")) {
      a->f.d++, a->explicitD = true;
      if (i + 1 < n) {
        const char* t = w[++i];
        if (!std::strcmp(t, "-u"))
          a->f.u++, a->uid = a->callerUid;
        else if (!std::strcmp(t, "-g"))
          a->f.g++;
        else
          return usageList(fd, prog), E_INVAL;
      }
    } else {
      return usageList(fd, prog), E_INVAL;
    }
  }
  return E_OK;
}

Errno checkListOptions(int fd, const char* prog, ListArgs* a)
{
  FlagsQuList& f = a->f;
  bool bad = (f.v && f.q) || (f.u && f.g);
  if (!bad && !f.u && !f.g) {
    f.u++, a->explicitU = true;
    a->uid = a->callerUid;
  }
  bad = bad || (f.d && (f.q || f.v || f.e)) || (a->explicitD && (a->explicitU || a->explicitG)) ||
        (f.d && !f.u && !f.g);
  if (bad) {
    usageList(fd, prog);
    return E_INVAL;
  }
  if (a->callerUid != 0 &&
      (f.d || (f.u && a->uid != a->callerUid) ||
       (f.g && !isMemberOf(a->groups, a->gid, a->nGroups)))) {
    printErrnoMsg(fd, E_PERM, nullptr);
    return E_PERM;
  }
  return E_OK;
}

void graceTexts(const QuotaInfo& q, char* b, char* i)
{
  char tb[64], ti[64];
  const char* none = CatGets(1, 130, "none");
  std::snprintf(b, 64, "%s", q.quoId == 0 ? none : timeprt((long)(uint32_t)q.blockGraceTime, 1, tb));
  std::snprintf(i, 64, "%s", q.quoId == 0 ? none : timeprt((long)(uint32_t)q.inodeGraceTime, 1, ti));
}

void printListTable(int fd, const ListArgs& a, const char* prog, const char* dev, int type,
                    Errno code, const QuotaInfo& q)
{
  const char* tw = quotaTypeWord(type);
  if (code == E_QUOTA_NOT_ENABLED) {
    cprintf(fd, 1, 91, "%s: no %s quota management enabled\n", dev, tw);
    return;
  }
  if (code != E_OK) {
    cprintf(fd, 1, 96, "Error while performing %s on %s\n", prog, dev);
    return;
  }
  if (a.f.d && q.quoId == 0 && q.entryType == qetRootDefaultOff) {
    cprintf(fd, 1, 93, "%s: %s default quota is off\n", dev, tw);
    return;
  }
  bool limited = q.blockHardLimit > 0 || q.blockSoftLimit > 0 || q.inodeHardLimit > 0 ||
                 q.inodeSoftLimit > 0;
  if (!limited) {
    if (a.f.d)
      cprintf(fd, 1, 159, "%-10s %-4s    no default limits\n", dev, tw);
    else
      cprintf(fd, 1, 158, "%-10s %-4s    no limits\n", dev, tw);
  } else if (a.f.d) {
    cprintf(fd, 1, 100, "%-10s %-5s %10lld %10lld  |  %8d %8d\n", dev, tw,
            (long long)q.blockSoftLimit, (long long)q.blockHardLimit, q.inodeSoftLimit,
            q.inodeHardLimit);
  } else if (!a.f.v && q.blockUsage <= 0 && q.inodeUsage <= 0 && q.blockInDoubt <= 0 &&
             q.inodeInDoubt <= 0) {
    cprintf(fd, 1, 104, "%-10s %-4s       none\n", dev, tw);
  } else {
    char bg[64], ig[64];
    graceTexts(q, bg, ig);
    cprintf(fd, 1, 98, "%-10s %-5s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s\n", dev,
            tw, (long long)q.blockUsage, (long long)q.blockSoftLimit, (long long)q.blockHardLimit,
            (long long)q.blockInDoubt, bg, q.inodeUsage, q.inodeSoftLimit, q.inodeHardLimit,
            q.inodeInDoubt, ig);
  }
}

void printListWarnings(int fd, const char* dev, int type, const QuotaInfo& q, uint32_t now)
{
  const char* tw = quotaTypeWord(type);
  if (q.blockHardLimit > 0 && q.blockUsage >= q.blockHardLimit)
    cprintf(fd, 1, 108, "%s Block limit reached on %s\n", tw, dev);
  else if (q.blockSoftLimit > 0 && q.blockUsage > q.blockSoftLimit)
    (uint32_t)q.blockGraceTime > now
        ? cprintf(fd, 1, 109, "%s In block grace period on %s\n", tw, dev)
        : cprintf(fd, 1, 110, "%s Over block quota on %s\n", tw, dev);
  if (q.inodeHardLimit > 0 && q.inodeUsage >= q.inodeHardLimit)
    cprintf(fd, 1, 105, "%s File limit reached on %s\n", tw, dev);
  else if (q.inodeSoftLimit > 0 && q.inodeUsage > q.inodeSoftLimit)
    (uint32_t)q.inodeGraceTime > now
        ? cprintf(fd, 1, 106, "%s In file grace period on %s\n", tw, dev)
        : cprintf(fd, 1, 107, "%s Over file quota on %s\n", tw, dev);
}

// The entry of id 0 holds the type's defaults, not limits of its own.
void rootAsListed(const ListArgs& a, int type, QuotaInfo* q)
{
  if (a.f.d == 0) {
    q->blockHardLimit = q->blockSoftLimit = 0;
    q->inodeHardLimit = q->inodeSoftLimit = 0;
  } else if (q->entryType != qetRootDefaultOff) {
    q->blockUsage = q->blockInDoubt = 0;
    q->inodeUsage = q->inodeInDoubt = 0;
  }
  (void)type;
}

// One round: every file system for the listed ids; the outcome of the
// last one (0 after a good reply).
Errno listRound(int fd, const ListArgs& a, const char* prog, const QuotaDevices& devs)
{
  Errno result = E_OK;
  uint32_t ids[2] = {a.uid, a.gid};
  for (int i = 0; i < devs.n; i++) {
    char* dev = bypassDevPrefix(devs.names[i]);
    VrcReply r;
    bool pinned;
    Errno e = quotaMgrExchange(fd, dev, quotaMsgSGList, &a.f, (int)sizeof a.f, ids, (int)sizeof ids,
                               &r, nullptr, &pinned);
    if (e != E_OK) {
      result = e;
      if (pinned)
        quotaExchangeFailed(fd, dev, e, nullptr, false, false);
      continue;
    }
    result = E_OK;
    ListReply rep;
    std::memcpy(&rep, r.reply_data, sizeof rep);
    Errno codes[2] = {quotaReplyErrno(r, rep.st.user), quotaReplyErrno(r, rep.st.group)};
    vrcFreeReplyData(1, &r);
    const int32_t asked[2] = {a.f.u, a.f.g};
    uint32_t now = (uint32_t)time(nullptr);
    for (int t = 0; t < QUOTA_TYPES; t++) {
      if (!asked[t])
        continue;
      if (ids[t] == 0 && codes[t] == E_OK)
        rootAsListed(a, t, &rep.info[t]);
      if (!a.f.q || a.f.d)
        printListTable(fd, a, prog, dev, t, codes[t], rep.info[t]);
      else if (codes[t] == E_OK)
        printListWarnings(fd, dev, t, rep.info[t], now);
    }
  }
  return result;
}

}  // namespace

Errno runVRListQuota(int fd, int argc, char** argv)
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc > 1 && isQuotaHelpWord(argv[1])) {
    usageList(fd, prog);
    return E_INVAL;
  }
  ListArgs a;
  int nUser = takeIdentity(argc, argv, &a);
  if (nUser < 0) {
    // The program always sends the caller's identity; a vector without one
    // is not served.
    printErrnoMsg(fd, E_PERM, nullptr);
    return E_PERM;
  }
  if (nUser > MAX_USER_WORDS) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageList(fd, prog);
    return E_INVAL;
  }
  Errno e = listOptions(fd, prog, argv + 1, nUser, &a);
  if (e == E_OK)
    e = checkListOptions(fd, prog, &a);
  if (e != E_OK)
    return e;
  QuotaDevices devs;
  quotaDevices(true, nullptr, 0, &devs);
  if (a.f.d)
    cprintf(fd, 1, 99,
            "                   Default Block Limits |  Default File Limits\n"
            "Filesystem type       quota      limit  |     quota    limit \n");
  else
    cprintf(fd, 1, 97,
            "                         Block Limits                                 |     File Limits\n"
            "Filesystem type          KB      quota      limit   in_doubt    grace |    files   quota    limit in_doubt    grace\n");
  Errno result = E_OK;
  if (a.f.u) {
    result = listRound(fd, a, prog, devs);
  } else {
    // Each group of the caller in turn, unless one is named (or the
    // defaults are asked for).
    bool all = !a.f.d && !a.namedGroup;
    int rounds = all ? a.nGroups : 1;
    for (int k = 0; k < rounds; k++) {
      ListArgs one = a;
      one.gid = a.f.d ? 0 : all ? a.groups[k] : a.gid;
      if (!a.f.d) {
        char name[64];
        quotaIdName(1, one.gid, name, sizeof name);
        cprintf(fd, 1, 241, "\nDisk quotas for group %s (gid %d):\n", name, (int)one.gid);
      }
      result = listRound(fd, one, prog, devs);
    }
  }
  freeQuotaDevices(&devs);
  return result;
}

// --- vrrepquota

namespace {

void usageReport(int fd, const char* prog)
{
  eprintf(fd, 1, 148, "Usage: %s [-e] [-g] [-q] [-u] [-n] [-v] {Device[ Device...] | -a}\n", prog);
}

struct ReportArgs {
  FlagsQuReport f{};
  int first = 0;
};

Errno reportOptions(int fd, int argc, char** argv, ReportArgs* a)
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc < 2) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageReport(fd, prog);
    return E_INVAL;
  }
  if (isQuotaHelpWord(argv[1]))
    return usageReport(fd, prog), E_INVAL;
  FlagsQuReport& f = a->f;
  int i = 1;
  for (; i < argc; i++) {
    const char* w = argv[i];
    if (!std::strcmp(w, "-u")) f.u++;
    else if (!std::strcmp(w, "-g")) f.g++;
    else if (!std::strcmp(w, "-v")) f.v++;
    else if (!std::strcmp(w, "-e")) f.e++;
    else if (!std::strcmp(w, "-n")) f.n++;
    else if (!std::strcmp(w, "-q")) f.q++;
    else if (!std::strcmp(w, "-a")) f.a++, f.v++;
    else if (!std::strcmp(w, "-")) return usageReport(fd, prog), E_INVAL;
    else break;
  }
  a->first = i;
  if (i >= argc && f.a == 0)
    return usageReport(fd, prog), E_INVAL;
  if (!f.u && !f.g && !f.q)
    f.u = f.g = 1;
  return E_OK;
}

bool allZero(const QuotaInfo& q)
{
  return q.blockUsage == 0 && q.blockHardLimit == 0 && q.blockSoftLimit == 0 &&
         q.blockInDoubt == 0 && q.inodeUsage == 0 && q.inodeHardLimit == 0 &&
         q.inodeSoftLimit == 0 && q.inodeInDoubt == 0;
}

void printReportEntry(int fd, const FlagsQuReport& f, int type, QuotaInfo q)
{
  if (type == 1 && q.quoId == 0)
    q.blockHardLimit = q.blockSoftLimit = 0, q.inodeHardLimit = q.inodeSoftLimit = 0;
  if (allZero(q))
    return;
  char name[60];
  if (f.n)
    std::snprintf(name, sizeof name, "%u", (uint32_t)q.quoId);
  else
    quotaIdName(type, (uint32_t)q.quoId, name, sizeof name);
  if (q.quoId == 0)
    q.blockHardLimit = q.blockSoftLimit = 0, q.inodeHardLimit = q.inodeSoftLimit = 0;
  char bg[64], ig[64];
  graceTexts(q, bg, ig);
  const char* tw = quotaTypeWord(type);
  if (f.v)
    cprintf(fd, 1, 101, "%-10s %-5s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s %-10s\n",
            name, tw, (long long)q.blockUsage, (long long)q.blockSoftLimit,
            (long long)q.blockHardLimit, (long long)q.blockInDoubt, bg, q.inodeUsage,
            q.inodeSoftLimit, q.inodeHardLimit, q.inodeInDoubt, ig, quotaEntryTypeDump((uint32_t)q.entryType));
  else
    cprintf(fd, 1, 98, "%-10s %-5s %10lld %10lld %10lld %10lld %8s | %8d %7d %8d %8d %8s\n", name,
            tw, (long long)q.blockUsage, (long long)q.blockSoftLimit, (long long)q.blockHardLimit,
            (long long)q.blockInDoubt, bg, q.inodeUsage, q.inodeSoftLimit, q.inodeHardLimit,
            q.inodeInDoubt, ig);
}

// One device's report; the reply has been checked to hold its entries.
void printReport(int fd, FlagsQuReport* f, const char* dev, const RepReply& rep,
                 const QuotaInfo* entries)
{
  if (!f->q && !f->u && !f->g)
    return;
  if (f->q) {
    const uint32_t on[2] = {rep.userOn, rep.groupOn}, def[2] = {rep.userDefaultOn, rep.groupDefaultOn};
    const Errno codes[2] = {rep.userErr, rep.groupErr};
    for (int t = 0; t < QUOTA_TYPES; t++)
      if (codes[t] == E_OK)
        cprintf(fd, 1, 113, "%s: %s quota is %s; default quota is %s\n", dev, quotaTypeWord(t),
                CatGets(1, on[t] ? 139 : 140, on[t] ? "on" : "off"),
                CatGets(1, def[t] ? 139 : 140, def[t] ? "on" : "off"));
  }
  if (!f->u && !f->g)
    return;
  if (f->v)
    cprintf(fd, 1, 111, "*** Report for %s quotas on %s\n",
            f->u && f->g ? CatGets(1, 129, "USR and GRP") : f->u ? quotaTypeWord(0) : quotaTypeWord(1), dev);
  if (f->v)
    cprintf(fd, 1, 103,
            "                         Block Limits                                 |                     File Limits\n"
            "Name       type          KB      quota      limit   in_doubt    grace |    files   quota    limit in_doubt    grace entryType\n");
  else
    cprintf(fd, 1, 102,
            "                         Block Limits                                 |                     File Limits\n"
            "Name       type          KB      quota      limit   in_doubt    grace |    files   quota    limit in_doubt    grace\n");
  if (f->u)
    for (int i = 0; i < rep.nUser; i++)
      printReportEntry(fd, *f, 0, entries[i]);
  if (f->g)
    for (int i = 0; i < rep.nGroup; i++)
      printReportEntry(fd, *f, 1, entries[rep.nUser + i]);
}

// One device: 0, or the failure (reported).
Errno reportDevice(int fd, FlagsQuReport* f, const char* dev)
{
  VrcReply r;
  bool pinned;
  Errno e = quotaMgrExchange(fd, dev, quotaMsgSGReport, f, (int)sizeof *f, nullptr, 0, &r, nullptr,
                             &pinned);
  if (e != E_OK) {
    if (pinned)
      quotaExchangeFailed(fd, dev, e, nullptr, false, true);
    return e;
  }
  RepReply rep;
  std::memcpy(&rep, r.reply_data, sizeof rep);
  rep.userErr = quotaReplyErrno(r, rep.userErr);
  rep.groupErr = quotaReplyErrno(r, rep.groupErr);
  const QuotaInfo* entries = reinterpret_cast<const QuotaInfo*>(static_cast<uint8_t*>(r.reply_data) + sizeof rep);
  const Errno codes[2] = {rep.userErr, rep.groupErr};
  int32_t* wanted[2] = {&f->u, &f->g};
  for (int t = 0; t < QUOTA_TYPES; t++)
    if (codes[t] == E_QUOTA_NOT_ENABLED && *wanted[t]) {
      // Not asked for again on the later devices of this command.
      *wanted[t] = 0;
      cprintf(fd, 1, 91, "%s: no %s quota management enabled\n", dev, quotaTypeWord(t));
    }
  if (!(rep.userErr != E_OK && rep.groupErr != E_OK))
    printReport(fd, f, dev, rep, entries);
  vrcFreeReplyData(1, &r);
  return E_OK;
}

}  // namespace

Errno runVRReportQuota(int fd, int argc, char** argv)
{
  ReportArgs a;
  Errno e = reportOptions(fd, argc, argv, &a);
  if (e != E_OK)
    return e;
  QuotaDevices devs;
  quotaDevices(a.f.a > 0, argv + a.first, argc - a.first, &devs);
  Errno result = E_OK;
  for (int i = 0; i < devs.n; i++) {
    e = reportDevice(fd, &a.f, bypassDevPrefix(devs.names[i]));
    if (e != E_OK)
      result = e;
  }
  freeQuotaDevices(&devs);
  return result;
}
