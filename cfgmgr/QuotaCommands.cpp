// The quota commands' common steps (see the header) and the two switching
// commands: quotas on and off (vrquotaon, vrquotaoff) and default quotas on
// and off (vrdefquotaon, vrdefquotaoff).  The work runs on each file
// system's quota manager; these handlers only send and print.
#include "cfgmgr/QuotaCommands.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ParseStr.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// Caps the list that -a builds in quotaDevices. Names given on the command line are not capped: 40
// given devices are all handled, while -a on 40 file systems handles 32.
constexpr int MAX_QUOTA_DEVICES = 32;
constexpr Errno E_CMD_NOT_READY = 125;
constexpr Errno E_NO_DEFAULTS = 236;

}  // namespace

const char* quotaTypeWord(int type)
{
  return type == 0 ? CatGets(1, 125, "USR") : CatGets(1, 126, "GRP");
}

const char* quotaProgramName(const char* argv0)
{
  // Without a slash the argument itself comes back. The result points into argv0, so it is not to
  // be freed.
  const char* s = std::strrchr(argv0, '/');
  return s != nullptr ? s + 1 : argv0;
}

bool isQuotaHelpWord(const char* w)
{
  return !std::strcmp(w, "-?") || !std::strcmp(w, "-h") || !std::strcmp(w, "--help") ||
         !std::strcmp(w, "--");
}

void quotaDevices(bool all, char** given, int nGiven, QuotaDevices* out)
{
  *out = QuotaDevices{};
  // Given names stay the caller's: owned remains false, and freeQuotaDevices then leaves them
  // alone.
  if (!all) {
    out->names = given;
    out->n = nGiven;
    return;
  }
  getAllSGNames(&out->n, &out->names);
  out->owned = true;
  // Only the first 32 are handled; the rest are freed with the list.
  if (out->n > MAX_QUOTA_DEVICES) {
    // n shrinks below, and freeQuotaDevices frees just the first n names, so the surplus must go
    // now. With 35 names, entries 32 to 34 are freed here and 0 to 31 later.
    for (int i = MAX_QUOTA_DEVICES; i < out->n; i++)
      std::free(out->names[i]);
    out->n = MAX_QUOTA_DEVICES;
  }
}

void freeQuotaDevices(QuotaDevices* d)
{
  if (d->owned) {
    for (int i = 0; i < d->n; i++)
      std::free(d->names[i]);
    std::free(d->names);
  }
  *d = QuotaDevices{};
}

Errno quotaReplyErrno(const VrcReply& r, Errno e)
{
  // Codes inside a reply carry the numbering of the replier's system. They must pass through here
  // before a comparison with constants such as E_QUOTA_NOT_ENABLED. Without nodeCharP, or with
  // osKind 1, the code is taken as it is.
  return r.nodeCharP != nullptr && r.nodeCharP->osKind != 1 ? OruToLinuxErrno(e) : e;
}

Errno quotaMgrExchange(int fd, const char* name, int type, const void* part1, int len1,
                       const void* part2, int len2, VrcReply* reply, StripeGroup** sgP,
                       bool* pinned)
{
  *reply = VrcReply{};
  StripeGroup* sg = nullptr;
  // bypassDevPrefix gets a writable copy because name is const. A name over 255 characters is cut,
  // and strncpy then writes no terminating zero, hence the explicit one.
  char dev[256];
  std::strncpy(dev, name, sizeof dev - 1);
  dev[sizeof dev - 1] = '\0';
  Errno e = StripeGroupCfg::useAndVerifyStripeGroup(&sg, bypassDevPrefix(dev), fd, 2);
  *pinned = e == E_OK;
  // Nothing is pinned here, so there is no EndUse. With *pinned false the caller must not print a
  // second message.
  if (e != E_OK)
    return e;
  e = callQuotaMgr(sg, type, part1, len1, part2, len2, reply);
  if (e == E_OK) {
    auto* p = static_cast<uint8_t*>(reply->reply_data);
    // A reply shorter than its type's fixed part is not read.
    if (p == nullptr || cnvQuotaReply(type, p, reply->reply_len, reply->nodeCharP) != E_OK) {
      // A rejected reply is freed and cleared here, so callers free the reply only after E_OK.
      vrcFreeReplyData(1, reply);
      *reply = VrcReply{};
      e = E_VALIDATE;
    }
  }
  // The pin outlives the call only on success with sgP given. That caller must release it even
  // when the code inside the reply turns out to be a failure.
  if (e != E_OK || sgP == nullptr)
    sg->EndUse();
  else
    *sgP = sg;
  return e;
}

void quotaExchangeFailed(int fd, const char* name, Errno e, const char* typeWord, bool mountMsg,
                         bool toStdout)
{
  // E_NODEV without mountMsg falls through to the general text. toStdout affects messages 92 and
  // 163; the message with a type word goes through eprintf either way.
  if (e == E_QUOTA_NOT_ENABLED && typeWord != nullptr)
    eprintf(fd, 1, 91, "%s: no %s quota management enabled\n", name, typeWord);
  else if (e == E_QUOTA_NOT_ENABLED)
    (toStdout ? cprintf : eprintf)(fd, 1, 92, "%s: no quota management enabled\n", name);
  else if (e == E_CMD_NOT_READY)
    printCLEM(fd, CLEM_NOT_READY);
  else if (e == E_NODEV && mountMsg)
    printCLEM(fd, CLEM_NOT_MOUNTED, name);
  else {
    (toStdout ? cprintf : eprintf)(fd, 1, 163, "An error occurred while executing command for %s:\n",
                                   name);
    printErrnoMsg(fd, e, nullptr);
  }
}

bool quotaAllDigits(const char* s)
{
  if (*s == '\0')
    return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9')
      return false;
  return true;
}

// An all-digit id that does not fit 32 bits is not an id.
static int64_t digitsId(const char* s)
{
  // 4294967295 is accepted, while 4294967296 has ten digits but exceeds 32 bits and gives -1.
  // Eleven characters are refused even with leading zeros.
  unsigned long long v = std::strtoull(s, nullptr, 10);
  return std::strlen(s) > 10 || v > 0xFFFFFFFFull ? -1 : (int64_t)v;
}

int64_t quotaGetUID(int fd, const char* name)
{
  // 64 bits wide, so that -1 for "unknown" stays distinct from the id 4294967295. An all-digit
  // name is not looked up, so an id without a database entry is accepted.
  int64_t id = -1;
  if (quotaAllDigits(name)) {
    id = digitsId(name);
  } else {
    char buf[4096];
    passwd pw, *found = nullptr;
    // getpwnam_r also returns 0 when there is no such user and then sets found to null, so both
    // tests are needed.
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
      id = found->pw_uid;
  }
  if (id < 0)
    eprintf(fd, 1, 127, "%s: no such user\n", name);
  return id;
}

int64_t quotaGetGID(int fd, const char* name)
{
  int64_t id = -1;
  if (quotaAllDigits(name)) {
    id = digitsId(name);
  } else {
    char buf[4096];
    group gr, *found = nullptr;
    if (getgrnam_r(name, &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
      id = found->gr_gid;
  }
  if (id < 0)
    eprintf(fd, 1, 128, "%s: no such group\n", name);
  return id;
}

void quotaIdName(int type, uint32_t id, char* out, int size)
{
  // Declared outside the branches because name points into it until the final snprintf.
  char buf[4096];
  const char* name = nullptr;
  if (type == 0) {
    passwd pw, *found = nullptr;
    if (getpwuid_r(id, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
      name = found->pw_name;
  } else {
    group gr, *found = nullptr;
    if (getgrgid_r(id, &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
      name = found->gr_name;
  }
  if (name != nullptr && name[0] != '\0')
    std::snprintf(out, (size_t)size, "%s", name);
  else
    std::snprintf(out, (size_t)size, "%u", id);
}

// --- quotas on and off, default quotas on and off

namespace {

struct SwitchArgs {
  // Counts of how often each option was given; the callers copy them into the flags sent to the
  // manager.
  int32_t a = 0, g = 0, u = 0, v = 0, d = 0;
  int first = 0;   // the first device word
};

// The options of the four switching commands; 0, or 22 after the usage.
Errno switchOptions(int fd, int argc, char** argv, bool withD, SwitchArgs* s,
                    void (*usage)(int, const char*))
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc < 2) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage(fd, prog);
    return E_INVAL;
  }
  if (isQuotaHelpWord(argv[1])) {
    usage(fd, prog);
    return E_INVAL;
  }
  int i = 1;
  // Options end at the first word that is not one. In "-u fs1 -v" the "-v" is therefore taken as a
  // device, and so is "-d" when withD is false.
  for (; i < argc; i++) {
    const char* w = argv[i];
    if (!std::strcmp(w, "-a")) s->a++;
    else if (!std::strcmp(w, "-g")) s->g++;
    else if (!std::strcmp(w, "-u")) s->u++;
    else if (!std::strcmp(w, "-v")) s->v++;
    else if (withD && !std::strcmp(w, "-d")) s->d++;
    else if (!std::strcmp(w, "-")) {
      if (withD)
        printCLEM(fd, CLEM_TOO_MANY_ARGS);
      usage(fd, prog);
      return E_INVAL;
    } else break;
  }
  s->first = i;
  // -a makes device words unnecessary; if some are given as well, quotaDevices ignores them.
  if (i >= argc && s->a == 0) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usage(fd, prog);
    return E_INVAL;
  }
  // Neither type named means both. This also makes reportTypeCode treat both codes as asked for.
  if (s->g == 0 && s->u == 0)
    s->g = s->u = 1;
  return E_OK;
}

void usageOnOff(int fd, const char* prog)
{
  eprintf(fd, 1, 141, "Usage: %s [-u] [-g] [-v] {Device[ Device...] | -a}\n", prog);
}

void usageDefOn(int fd, const char* prog)
{
  eprintf(fd, 1, 142, "Usage: %s [-u] [-g] [-v] [-d] {Device[ Device...] | -a}\n", prog);
}

void usageDefOff(int fd, const char* prog)
{
  eprintf(fd, 1, 143, "Usage: %s [-u] [-g] [-v] {Device[ Device...] | -a}\n", prog);
}

// One type's code of an OnOffReply: printed, and the command's result when
// it is reported.
void reportTypeCode(int fd, Errno code, int type, bool asked, const char* prog, const char* dev,
                    Errno* result)
{
  // A code for a type that was not asked for is dropped, except E_PANIC. With -u alone, a group
  // code of E_QUOTA_NOT_ENABLED prints nothing and leaves *result as it was.
  if (code == E_OK || (!asked && code != E_PANIC))
    return;
  *result = code;
  if (code == E_QUOTA_NOT_ENABLED)
    eprintf(fd, 1, 91, "%s: no %s quota management enabled\n", dev, quotaTypeWord(type));
  else if (code == E_PANIC)
    eprintf(fd, 1, type == 0 ? 205 : 206,
            type == 0 ? "Error writing user.quota file." : "Error writing group.quota file.");
  else
    eprintf(fd, 1, 95, "Error %d while performing %s for %s quota on %s\n", code, prog,
            quotaTypeWord(type), dev);
}

// Default quotas need format version 500 or later (0: not recorded).
Errno defaultQuotasPossible(int fd, const char* dev, bool verbose, const char* prog)
{
  StripeGroup* sg = nullptr;
  Errno e = StripeGroupCfg::useAndVerifyStripeGroup(&sg, dev, fd, 2);
  if (e != E_OK)
    return e;
  if (verbose)
    cprintf(fd, 1, 94, "%s on %s\n", prog, dev);
  // Copied out before EndUse, since sg must not be used once the pin is released.
  int v = sg->sgDesc.curFmtVersion;
  sg->EndUse();
  if (v != 0 && v < 500) {
    printErrnoMsg(fd, E_NO_DEFAULTS, nullptr);
    return E_NO_DEFAULTS;
  }
  return E_OK;
}

// Sends one switching request per device and prints each outcome.  The
// result is the last failure (a later success does not hide it), else 0.
Errno switchDevices(int fd, const char* prog, int msg, const SwitchArgs& s, const void* flags,
                    int flagsLen, int argc, char** argv, bool checkVersion)
{
  QuotaDevices devs;
  quotaDevices(s.a > 0, argv + s.first, argc - s.first, &devs);
  Errno result = E_OK;
  // A device that fails is recorded and skipped; the remaining devices are still handled.
  for (int i = 0; i < devs.n; i++) {
    char* dev = bypassDevPrefix(devs.names[i]);
    Errno e = checkVersion ? defaultQuotasPossible(fd, dev, s.v > 0, prog) : E_OK;
    if (e != E_OK) {
      result = e;
      continue;
    }
    VrcReply r;
    bool pinned;
    e = quotaMgrExchange(fd, dev, msg, flags, flagsLen, nullptr, 0, &r, nullptr, &pinned);
    if (e != E_OK) {
      result = e;
      // Without a pin the failure has already been printed by the pinning step.
      if (pinned)
        quotaExchangeFailed(fd, dev, e, e == E_QUOTA_NOT_ENABLED ? "" : nullptr, true, false);
      continue;
    }
    if (s.v > 0 && !checkVersion)
      cprintf(fd, 1, 94, "%s on %s\n", prog, dev);
    OnOffReply rep;
    std::memcpy(&rep, r.reply_data, sizeof rep);
    // An exchange that succeeded can still carry a failure for each type. If both are reported,
    // the group code becomes the result because it is handled last.
    Errno user = quotaReplyErrno(r, rep.user), group = quotaReplyErrno(r, rep.group);
    vrcFreeReplyData(1, &r);
    reportTypeCode(fd, user, 0, s.u > 0, prog, dev, &result);
    reportTypeCode(fd, group, 1, s.g > 0, prog, dev, &result);
  }
  freeQuotaDevices(&devs);
  return result;
}

}  // namespace

Errno runVRQuotaOnOff(int fd, int argc, char** argv)
{
  SwitchArgs s;
  Errno e = switchOptions(fd, argc, argv, false, &s, usageOnOff);
  if (e != E_OK)
    return e;
  const char* prog = quotaProgramName(argv[0]);
  // The program's own name selects the action: a name containing "quotaon" switches on, and any
  // other switches off.
  bool on = std::strstr(prog, "quotaon") != nullptr;
  FlagsQuOnOff f{s.a, s.g, s.u, s.v};
  return switchDevices(fd, prog, on ? quotaMsgSGOn : quotaMsgSGOff, s, &f, (int)sizeof f, argc,
                       argv, false);
}

Errno runVRDefQuotaOnOff(int fd, int argc, char** argv)
{
  // The name is needed before the options are parsed, because it decides which usage text
  // switchOptions prints.
  const char* prog = argc > 0 ? quotaProgramName(argv[0]) : "";
  bool on = std::strstr(prog, "defquotaon") != nullptr;
  SwitchArgs s;
  Errno e = switchOptions(fd, argc, argv, true, &s, on ? usageDefOn : usageDefOff);
  if (e != E_OK)
    return e;
  // switchOptions accepts -d for both default-quota commands, so the one that switches off has to
  // refuse it here.
  if (!on && s.d > 0) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageDefOff(fd, prog);
    return E_INVAL;
  }
  FlagsDefQuOnOff f{s.a, s.g, s.u, s.v, s.d, on ? 1u : 0u};
  return switchDevices(fd, prog, quotaMsgSGDefaultOnOff, s, &f, (int)sizeof f, argc, argv, true);
}
