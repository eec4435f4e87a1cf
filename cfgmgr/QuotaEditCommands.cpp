// The commands that change limits: vredquota (the limits of users or groups
// on every file system, or the grace periods, edited as a text in the
// caller's editor, or copied from a prototype or the defaults) and
// vrdefedquota (the default limits of one file system).  A text that does
// not parse changes nothing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/QuotaCommands.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/basic/ParseStr.h"
#include "fs/quota/QuotaClient.h"
#include "fs/quota/QuotaEntry.h"
#include "fs/quota/QuotaMgr.h"
#include "fs/quota/QuotaMsgFormat.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

constexpr int NODE_TEXT_SIZE = 1128;   // room for one file system's lines
constexpr int MAX_NAME_WORD = 1023;
constexpr Errno E_NO_DEFAULTS = 236;

// One file system's entry for the id being edited. The list owns the node and qi but not name, so
// it must be freed before the device list that the names come from.
struct quotaUse {
  quotaUse* next;
  QuotaInfo* qi;
  const char* name;   // the file system's, borrowed from the name list
};

// The layout of a list reply: one code per type, then one entry per type, indexed by 0 for users
// and 1 for groups. It is filled with memcpy from the raw reply.
struct ListReply {
  OnOffReply st;
  QuotaInfo info[QUOTA_TYPES];
};

void freeUseList(quotaUse* l)
{
  while (l != nullptr) {
    // The link is read before the node that holds it is freed.
    quotaUse* n = l->next;
    std::free(l->qi);
    std::free(l);
    l = n;
  }
}

int countUses(const quotaUse* l)
{
  int n = 0;
  for (; l != nullptr; l = l->next)
    n++;
  return n;
}

void usageEdit(int fd, const char* prog)
{
  eprintf(fd, 1, 236,
          "Usage: %s {-u [-p ProtoUser] User... |\n                  -g [-p ProtoGroup] Group... |\n"
          "                  -d {-u User... | -g Group...} |\n                  -t {-u | -g}}\n",
          prog);
}

void usageEditDef(int fd, const char* prog)
{
  eprintf(fd, 1, 144, "Usage: %s {-u | -g } Device\n", prog);
}

// --- the texts

// Formats into the rest of the buffer, cut off at its end.
void appendText(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendText(char* buf, int size, const char* fmt, ...)
{
  // Appending starts at the present end of the string, so buf must hold a terminated string
  // already; the text builders set buf[0] to zero first. Once the buffer is full, further calls do
  // nothing.
  size_t used = std::strlen(buf);
  if ((int)used >= size - 1)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf + used, (size_t)size - used, fmt, ap);
  va_end(ap);
}

void limitsText(char* buf, int size, const char* typeWord, const char* who, const quotaUse* l)
{
  buf[0] = '\0';
  // These are exactly three lines, and changeLimits starts reading at index 3. A change in their
  // number must be made there too.
  appendText(buf, size,
             "*** Edit quota limits for %s %s\nNOTE: block limits will be rounded up to the next "
             "multiple of the block size.\n      block units may be: K, M, or G.\n",
             typeWord, who);
  for (; l != nullptr; l = l->next) {
    const QuotaInfo& q = *l->qi;
    // Limits are held in bytes and shown in K, so 1048576 appears as 1024K. blockUsage is printed
    // undivided, being in K already, and a negative usage is shown as 0. The wording must match
    // the scans in FETCH_VAL and inodeLine.
    appendText(buf, size,
               "%s: blocks in use: %lldK, limits (soft = %lldK, hard = %lldK)\n\tinodes in use: "
               "%d, limits (soft = %d, hard = %d)\n",
               l->name, (long long)(q.blockUsage < 0 ? 0 : q.blockUsage),
               (long long)(q.blockSoftLimit / 1024), (long long)(q.blockHardLimit / 1024), q.inodeUsage < 0 ? 0 : q.inodeUsage, q.inodeSoftLimit,
               q.inodeHardLimit);
  }
}

void periodText(int32_t period, char* out)
{
  char buf[64];
  const char* t = timeprt(period, 0, buf);
  // changeTimes reads a number followed by a unit, which the word "none" would not satisfy. It is
  // therefore written as "0 days". The 20 in the snprintf calls is the size of the buffers in
  // graceText.
  if (!std::strcmp(t, CatGets(1, 130, "none")))
    std::snprintf(out, 20, "0 %s", CatGets(1, 138, "days"));
  else
    std::snprintf(out, 20, "%s", t);
}

void graceText(char* buf, int size, const char* typeWord, const quotaUse* l)
{
  buf[0] = '\0';
  // Again three heading lines, which changeTimes skips by index.
  appendText(buf, size,
             "*** Edit grace times\nTime units may be: days, hours, minutes, or seconds\nGrace "
             "period before enforcing soft limits for %ss:\n",
             typeWord);
  for (; l != nullptr; l = l->next) {
    char b[20], i[20];
    periodText(l->qi->blockGraceTime, b);
    periodText(l->qi->inodeGraceTime, i);
    appendText(buf, size, "%s: block grace period: %s, file grace period: %s\n", l->name, b, i);
  }
}

// The text's lines, without the empty ones; the text is cut in place.
int splitLines(char* text, char** lines, int max)
{
  int n = 0;
  for (char* s = text; s != nullptr && *s != '\0';) {
    char* nl = std::strchr(s, '\n');
    if (nl != nullptr)
      *nl = '\0';
    // Skipping empty lines lets the user add or remove them without shifting the index of the
    // entries: "a\n\nb" gives two lines. A line of blanks still counts, and lines beyond max are
    // dropped.
    if (*s != '\0' && n < max)
      lines[n++] = s;
    s = nl != nullptr ? nl + 1 : nullptr;
  }
  return n;
}

void remove_blanks(const char* in, char* out)
{
  for (; *in; in++)
    if (*in != ' ' && *in != '\t')
      *out++ = *in;
  *out = '\0';
}

// A block value of the text: bytes, with K, M or G; false when it is none.
bool blockValue(const char* text, long long* v)
{
  // Holds the longest field FETCH_VAL can pass, 128 characters and the zero. The scan sets admit
  // spaces, so a field may be nothing but blanks; it is then empty here and refused.
  char clean[129];
  remove_blanks(text, clean);
  return clean[0] != '\0' &&
         validate_and_cvt_int64(-1, nullptr, clean, v, 1, 0, 0, 0, 0) == E_OK;
}

// The block part of a name line (after its first ':').
Errno FETCH_VAL(const char* text, long long* inUse, long long* soft, long long* hard)
{
  char u[129], s[129], h[129];
  // The widths match the buffers of 129. A minus sign is in none of the sets, so a negative block
  // figure fails the scan and is reported as a bad format. The usage figure must parse too,
  // although changeLimits does not use it.
  if (std::sscanf(text, " blocks in use: %128[0-9KkMmGg ], limits ( soft = %128[0-9KkMmGg ], "
                        "hard = %128[0-9KkMmGg ])",
                  u, s, h) != 3)
    return E_INVAL;
  return blockValue(u, inUse) && blockValue(s, soft) && blockValue(h, hard) ? E_OK : E_INVAL;
}

// "\tinodes in use: %d, limits (soft = %d, hard = %d)", each figure
// checked to fit 32 bits.
bool inodeLine(const char* line, int32_t* soft, int32_t* hard)
{
  long long v[3];
  // Read as 64-bit values so that a figure such as 2147483648 is seen and refused instead of being
  // wrapped into a negative limit. The outputs are written only when all three figures fit.
  if (std::sscanf(line, "\tinodes in use: %lld, limits (soft = %lld, hard = %lld)", &v[0], &v[1],
                  &v[2]) != 3)
    return false;
  for (long long x : v)
    if (x > 2147483647LL || x < -2147483648LL)
      return false;
  *soft = (int32_t)v[1];
  *hard = (int32_t)v[2];
  return true;
}

quotaUse* findUse(quotaUse* l, const char* name)
{
  for (; l != nullptr; l = l->next)
    if (!std::strcmp(l->name, name))
      return l;
  return nullptr;
}

void badFormat(int fd)
{
  eprintf(fd, 1, 119, "Edit quota: Bad format!\n");
}

// The first word of a name line, a final ':' dropped; false when too long.
bool nameWord(const char* line, char* out)
{
  while (*line == ' ' || *line == '\t')
    line++;
  size_t n = std::strcspn(line, " \t");
  if (n == 0 || n > MAX_NAME_WORD)
    return false;
  std::memcpy(out, line, n);
  out[n] = '\0';
  // The text has the name as "fs1:", while findUse compares with the plain "fs1". A lone ":" is
  // kept as it is.
  if (n >= 2 && out[n - 1] == ':')
    out[n - 1] = '\0';
  return true;
}

Errno changeLimits(int fd, char* text, quotaUse* list)
{
  static char* lines[4096];
  int n = splitLines(text, lines, 4096);
  // After the heading each file system takes two lines, so n is 3, 5, 7 and so on. Three lines
  // alone are valid and change nothing.
  if (n < 3 || (n - 3) % 2 != 0)
    return badFormat(fd), E_INVAL;
  for (int i = 3; i < n; i += 2) {
    char name[MAX_NAME_WORD + 1];
    const char* colon = std::strchr(lines[i], ':');
    long long inUse, soft, hard;
    int32_t isoft, ihard;
    if (!nameWord(lines[i], name) || colon == nullptr ||
        FETCH_VAL(colon + 1, &inUse, &soft, &hard) != E_OK || !inodeLine(lines[i + 1], &isoft, &ihard))
      return badFormat(fd), E_INVAL;
    // inodeLine lets a minus sign through, so an inode limit of -1 gets this far and receives its
    // own message.
    if (ihard < 0 || isoft < 0 || hard < 0 || soft < 0) {
      eprintf(fd, 1, 203, "Negative quota limits are not allowed.\n");
      return E_INVAL;
    }
    // A hard limit of 0 gets no exception: soft 10 with hard 0 is refused, while 0 and 0 passes.
    if (ihard < isoft || hard < soft) {
      eprintf(fd, 1, 202, "Hard quota limit must not be less than soft limit.\n");
      return E_INVAL;
    }
    // Entries are updated while later lines are still unread, so after a failure the list may be
    // half changed and must not be sent. A name not in the list is ignored, and a file system
    // whose lines were deleted keeps its values.
    if (quotaUse* u = findUse(list, name)) {
      u->qi->blockSoftLimit = soft, u->qi->blockHardLimit = hard;
      u->qi->inodeSoftLimit = isoft, u->qi->inodeHardLimit = ihard;
    }
  }
  return E_OK;
}

Errno changeTimes(int fd, char* text, quotaUse* list)
{
  static char* lines[4096];
  int n = splitLines(text, lines, 4096);
  if (n < 3)
    return badFormat(fd), E_INVAL;
  for (int i = 3; i < n; i++) {
    char name[MAX_NAME_WORD + 1], bu[16], iu[16];
    long bn, in, bsec, isec;
    // All five items must be present. The first unit is read together with the comma that
    // graceText puts after it. The upper bound is there because the times are stored in 32 bits.
    if (std::sscanf(lines[i], "%1023s block grace period: %ld %15s file grace period: %ld %15s", name,
                    &bn, bu, &in, iu) != 5 ||
        !timeread(bn, bu, &bsec) || !timeread(in, iu, &isec) || bsec > 2147483647L ||
        isec > 2147483647L)
      return badFormat(fd), E_INVAL;
    if (std::strchr(name, ':') != nullptr)
      name[std::strlen(name) - 1] = '\0';
    if (bsec < 0 || isec < 0) {
      eprintf(fd, 1, 201, "Negative grace times are not allowed.\n");
      return E_INVAL;
    }
    if (quotaUse* u = findUse(list, name)) {
      u->qi->blockGraceTime = (int32_t)bsec;
      u->qi->inodeGraceTime = (int32_t)isec;
    }
  }
  return E_OK;
}

}  // namespace

// --- vredquota

namespace {

// The parsed command line. The flags in f are counts and go to the manager unchanged with each
// edit request; proto stays -1 unless -p is given.
struct EditArgs {
  FlagsQuEdit f{};
  int64_t proto = -1;
  int first = 0;
  int type = 0;   // 0 users, 1 groups
};

Errno editOptions(int fd, int argc, char** argv, EditArgs* a)
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc < 2) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    return usageEdit(fd, prog), E_INVAL;
  }
  if (isQuotaHelpWord(argv[1]))
    return usageEdit(fd, prog), E_INVAL;
  FlagsQuEdit& f = a->f;
  int i = 1;
  for (; i < argc; i++) {
    const char* w = argv[i];
    if (!std::strcmp(w, "-u")) f.u++;
    else if (!std::strcmp(w, "-g")) f.g++;
    else if (!std::strcmp(w, "-t")) f.t++;
    else if (!std::strcmp(w, "-d")) f.d++;
    else if (!std::strcmp(w, "-p")) {
      f.p++;
      if (i + 1 >= argc) {
        printCLEM(fd, CLEM_TOO_FEW_ARGS);
        return usageEdit(fd, prog), E_INVAL;
      }
      // The name is looked up at once, as a user only if -u came before -p and otherwise as a
      // group. The order of the options therefore matters.
      a->proto = f.u ? quotaGetUID(fd, argv[++i]) : quotaGetGID(fd, argv[++i]);
      if (a->proto < 0)
        return usageEdit(fd, prog), E_INVAL;
    } else if (!std::strcmp(w, "-")) {
      return usageEdit(fd, prog), E_INVAL;
    } else {
      break;
    }
  }
  a->first = i;
  if (f.t && i < argc) {
    printCLEM(fd, CLEM_TOO_MANY_ARGS);
    return usageEdit(fd, prog), E_INVAL;
  }
  // -u and -g exclude each other and one is required. -t, -p and -d also exclude one another.
  if ((f.t && f.p) || (f.u && f.g) || (f.t && f.d) || (f.p && f.d) || (!f.u && !f.g))
    return usageEdit(fd, prog), E_INVAL;
  if (!f.t && i >= argc) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    return usageEdit(fd, prog), E_INVAL;
  }
  a->type = f.u ? 0 : 1;
  return E_OK;
}

// The code of a list reply for the wanted entry: 237 or 125 from either
// type first.
Errno listCode(const VrcReply& r, const ListReply& rep)
{
  Errno u = quotaReplyErrno(r, rep.st.user), g = quotaReplyErrno(r, rep.st.group);
  // These two codes win whichever type they came from, even if the other type has a different
  // failure. After them the user code goes before the group code.
  if (u == E_QUOTA_NOT_ENABLED || g == E_QUOTA_NOT_ENABLED)
    return E_QUOTA_NOT_ENABLED;
  if (u == 125 || g == 125)
    return 125;
  return u != E_OK ? u : g;
}

// The second list request of -p and -d on the same manager; false when it
// got no good reply (the node then keeps its values).
bool listAgain(StripeGroup* sg, const FlagsQuList& f, uint32_t id, ListReply* rep, Errno* code)
{
  // The id is put in both slots, so the caller can read the entry of either type. sg must still be
  // pinned, as this calls the manager directly and pins nothing itself.
  uint32_t ids[2] = {id, id};
  VrcReply r;
  if (callQuotaMgr(sg, quotaMsgSGList, &f, (int)sizeof f, ids, (int)sizeof ids, &r) != E_OK)
    return false;
  auto* p = static_cast<uint8_t*>(r.reply_data);
  bool ok = p != nullptr && cnvQuotaReply(quotaMsgSGList, p, r.reply_len, r.nodeCharP) == E_OK;
  if (ok) {
    std::memcpy(rep, p, sizeof *rep);
    *code = quotaReplyErrno(r, rep->st.user) != E_OK ? quotaReplyErrno(r, rep->st.user)
                                                      : quotaReplyErrno(r, rep->st.group);
  }
  vrcFreeReplyData(1, &r);
  return ok;
}

// -p or -d: the node's limits from the prototype or the defaults.
void takeTemplate(int fd, StripeGroup* sg, const EditArgs& a, const FlagsQuList& f, const char* dev,
                  QuotaInfo* node)
{
  ListReply rep;
  Errno code = E_OK;
  // For -d the template is the entry of id 0. On each early return the node keeps its own limits,
  // and editName still sends it back.
  if (!listAgain(sg, f, a.f.p ? (uint32_t)a.proto : 0, &rep, &code))
    return;
  const char* tw = quotaTypeWord(a.type);
  if (code != E_OK) {
    cprintf(fd, 1, 91, "%s: no %s quota management enabled\n", dev, tw);
    return;
  }
  const QuotaInfo& t = rep.info[a.type];
  if (a.f.d && !(t.quoId == 0 && t.entryType == qetRootDefaultOn)) {
    cprintf(fd, 1, 93, "%s: %s default quota is off\n", dev, tw);
    return;
  }
  // A prototype entry that comes back with id 0 is treated as having no limits, so zeros are
  // copied.
  bool none = a.f.p && t.quoId == 0;
  // Replies give block limits in K, while the list holds bytes: 1024 becomes 1048576. Inode limits
  // are plain counts.
  node->blockHardLimit = none ? 0 : t.blockHardLimit * 1024;
  node->blockSoftLimit = none ? 0 : t.blockSoftLimit * 1024;
  node->inodeHardLimit = none ? 0 : t.inodeHardLimit;
  node->inodeSoftLimit = none ? 0 : t.inodeSoftLimit;
  node->entryType = a.f.d ? qetDefault : qetExplicit;
}

// The entries of one id on every file system, pushed at the head of *list
// (their block limits in bytes).  The last exchange's result.
Errno collectUses(int fd, const EditArgs& a, uint32_t id, const QuotaDevices& devs, quotaUse** list)
{
  FlagsQuList f{a.f.u, a.f.g, 0, 0, 0, 0};
  // Slot 0 is for users and slot 1 for groups: user 500 is sent as {500, 0}, group 500 as {0,
  // 500}.
  uint32_t ids[2] = {a.type == 0 ? id : 0, a.type == 1 ? id : 0};
  Errno result = E_OK;
  for (int i = 0; i < devs.n; i++) {
    const char* dev = devs.names[i];
    VrcReply r;
    bool pinned;
    StripeGroup* sg = nullptr;
    Errno e = quotaMgrExchange(fd, dev, quotaMsgSGList, &f, (int)sizeof f, ids, (int)sizeof ids, &r,
                               &sg, &pinned);
    ListReply rep{};
    if (e == E_OK) {
      std::memcpy(&rep, r.reply_data, sizeof rep);
      e = listCode(r, rep);
      vrcFreeReplyData(1, &r);
      // The exchange succeeded and left the file system pinned, so a failure code inside the reply
      // must release it here.
      if (e != E_OK)
        sg->EndUse();
    }
    result = e;
    if (e != E_OK) {
      if (pinned)
        quotaExchangeFailed(fd, dev, e, quotaTypeWord(a.type), false, false);
      continue;
    }
    auto* u = static_cast<quotaUse*>(std::calloc(1, sizeof(quotaUse)));
    auto* qi = static_cast<QuotaInfo*>(std::malloc(sizeof(QuotaInfo)));
    if (u == nullptr || qi == nullptr) {
      std::free(u);
      std::free(qi);
      sg->EndUse();
      // Entries collected so far stay on *list for the caller to free.
      return E_NOMEM;
    }
    *qi = rep.info[a.type];
    qi->blockHardLimit *= 1024;
    qi->blockSoftLimit *= 1024;
    *u = quotaUse{*list, qi, dev};
    *list = u;
    // Must come before EndUse, because the second request goes through the same pinned sg.
    if (a.f.p || a.f.d)
      takeTemplate(fd, sg, a, f, dev, qi);
    sg->EndUse();
  }
  return result;
}

// The edited text of the list through the caller's editor, parsed into it.
Errno editUses(int fd, const EditArgs& a, const char* who, quotaUse* list, bool* parseFailed)
{
  *parseFailed = false;
  // Both buffers have this size: two file systems give 2 * 1128 + 8 = 2264 bytes. The edited text
  // has to fit as well as the generated one.
  int size = countUses(list) * NODE_TEXT_SIZE + 8;
  char* text = static_cast<char*>(std::malloc((size_t)size));
  char* edited = static_cast<char*>(std::malloc((size_t)size));
  Errno e = text == nullptr || edited == nullptr ? E_NOMEM : E_OK;
  if (e == E_OK) {
    if (a.f.t)
      graceText(text, size, quotaTypeWord(a.type), list);
    else
      limitsText(text, size, quotaTypeWord(a.type), who, list);
    e = cedits(edited, (unsigned)size, fd, text);
  }
  // Two kinds of failure are kept apart. A lack of memory or an editor failure is returned and
  // ends the command in editName; a text that does not parse sets *parseFailed, and the next name
  // still gets its turn.
  if (e == E_OK) {
    *parseFailed = (a.f.t ? changeTimes(fd, edited, list) : changeLimits(fd, edited, list)) != E_OK;
  }
  std::free(text);
  std::free(edited);
  return e;
}

// Every node sent back; the manager's own code is the result of its node.
Errno sendUses(int fd, const EditArgs& a, quotaUse* list)
{
  Errno result = E_OK;
  for (quotaUse* u = list; u != nullptr; u = u->next) {
    VrcReply r;
    bool pinned;
    // The block limits go out in bytes, as the list holds them, and not in the K of the list
    // reply.
    Errno e = quotaMgrExchange(fd, u->name, quotaMsgSGEdit, &a.f, (int)sizeof a.f, u->qi,
                               (int)sizeof *u->qi, &r, nullptr, &pinned);
    if (e == E_OK) {
      Errno code;
      std::memcpy(&code, r.reply_data, 4);
      e = quotaReplyErrno(r, code);
      vrcFreeReplyData(1, &r);
    }
    if (e != E_OK && pinned) {
      cprintf(fd, 1, 163, "An error occurred while executing command for %s:\n", u->name);
      printErrnoMsg(fd, e, nullptr);
    }
    result = e;
  }
  return result;
}

// One name of the command line: 1 to end the command (with *result).
int editName(int fd, const EditArgs& a, const char* who, const QuotaDevices& devs, Errno* result)
{
  int64_t id = 0;
  // With -t there is no name to look up: the grace times are edited in the entry of id 0. For
  // limits the same id is refused below.
  if (!a.f.t) {
    id = a.type == 0 ? quotaGetUID(fd, who) : quotaGetGID(fd, who);
    if (id < 0) {
      // The name is skipped; the command does not end as a success.
      *result = E_INVAL;
      return 0;
    }
    if (id == 0) {
      cprintf(fd, 1, 167, "Editing quota limits for this user or group not permitted\n");
      *result = E_INVAL;
      return 1;
    }
  }
  quotaUse* list = nullptr;
  Errno e = collectUses(fd, a, (uint32_t)id, devs, &list);
  // An empty list means that no file system gave a usable entry. If some did, the command goes on
  // with those.
  if (e == E_NOMEM || list == nullptr) {
    freeUseList(list);
    *result = e;
    return 1;
  }
  bool parseFailed = false;
  // With -p or -d, takeTemplate has already put the new limits into the list, so no editor is run.
  if (!a.f.p && !a.f.d) {
    e = editUses(fd, a, who, list, &parseFailed);
    if (e != E_OK) {
      freeUseList(list);
      *result = e;
      return 1;
    }
  }
  if (parseFailed) {
    // Nothing of this name is changed.
    *result = E_INVAL;
  } else {
    *result = sendUses(fd, a, list);
  }
  freeUseList(list);
  return 0;
}

}  // namespace

Errno runVREditQuota(int fd, int argc, char** argv)
{
  EditArgs a;
  Errno e = editOptions(fd, argc, argv, &a);
  if (e != E_OK)
    return e;
  // Writable arrays, since names is a char**. With -t the word just makes the loop run once;
  // editName does not look it up.
  char root[] = "root", system[] = "system";
  char* tname[1] = {a.type == 0 ? root : system};
  char** names = a.f.t ? tname : argv + a.first;
  int nNames = a.f.t ? 1 : argc - a.first;
  QuotaDevices devs;
  quotaDevices(true, nullptr, 0, &devs);
  Errno result = E_OK;
  // A failure of one name is not hidden by a later name's success.
  for (int i = 0; i < nNames; i++) {
    Errno r = E_OK;
    int end = editName(fd, a, names[i], devs, &r);
    if (r != E_OK)
      result = r;
    if (end)
      break;
  }
  freeQuotaDevices(&devs);
  return result;
}

// --- vrdefedquota

Errno runVRDefEditQuota(int fd, int argc, char** argv)
{
  const char* prog = quotaProgramName(argv[0]);
  if (argc > 1 && isQuotaHelpWord(argv[1]))
    return usageEditDef(fd, prog), E_INVAL;
  if (argc <= 2) {
    printCLEM(fd, CLEM_TOO_FEW_ARGS);
    return usageEditDef(fd, prog), E_INVAL;
  }
  int type = !std::strcmp(argv[1], "-u") ? 0 : !std::strcmp(argv[1], "-g") ? 1 : -1;
  if (type < 0)
    return usageEditDef(fd, prog), E_INVAL;
  char* dev = bypassDevPrefix(argv[2]);
  StripeGroup* sg = nullptr;
  Errno e = StripeGroupCfg::useAndVerifyStripeGroup(&sg, dev, fd, 2);
  if (e != E_OK)
    return e;
  int v = sg->sgDesc.curFmtVersion;
  sg->EndUse();
  // Version 0 passes, as in defaultQuotasPossible; 499 is refused and 500 accepted.
  if (v >= 1 && v <= 499) {
    printErrnoMsg(fd, E_NO_DEFAULTS, nullptr);
    return E_NO_DEFAULTS;
  }
  EditArgs a;
  a.type = type;
  a.f.u = type == 0, a.f.g = type == 1;
  char* one[1] = {dev};
  // Not owned, so this list needs no freeing: its one name points into argv.
  QuotaDevices devs{one, 1, false};
  quotaUse* list = nullptr;
  // The default limits are kept in the entry of id 0. Neither -p nor -d is set in a, so no
  // template is applied.
  e = collectUses(fd, a, 0, devs, &list);
  if (e != E_OK || list == nullptr) {
    freeUseList(list);
    return e != E_OK ? e : E_INVAL;
  }
  QuotaInfo* qi = list->qi;
  if (qi->entryType == qetInitial || qi->entryType == qetRootDefaultOff) {
    eprintf(fd, 1, 93, "%s: %s default quota is off\n", dev, quotaTypeWord(type));
    freeUseList(list);
    return E_QUOTA_NOT_ENABLED;
  }
  // The usage in this entry is not part of the defaults, so the text shows 0 for both figures.
  qi->blockUsage = 0, qi->inodeUsage = 0;
  bool parseFailed = false;
  e = editUses(fd, a, "DEFAULT entry", list, &parseFailed);
  // The parser has printed its message already; this turns the failure into the command's result
  // and keeps the request from being sent.
  if (e == E_OK && parseFailed)
    e = E_INVAL;
  if (e == E_OK) {
    FlagsQuEdit f{a.f.u, a.f.g, 0, 0, 0};
    VrcReply r;
    bool pinned;
    e = quotaMgrExchange(fd, dev, quotaMsgSGEditDefault, &f, (int)sizeof f, qi, (int)sizeof *qi, &r,
                         nullptr, &pinned);
    if (e == E_OK) {
      Errno code;
      std::memcpy(&code, r.reply_data, 4);
      vrcFreeReplyData(1, &r);
      // Every refusal is reported, not only that of the format version.
      if ((e = quotaReplyErrno(r, code)) != E_OK)
        printErrnoMsg(fd, e, nullptr);
    } else if (pinned) {
      cprintf(fd, 1, 163, "An error occurred while executing command for %s:\n", dev);
      printErrnoMsg(fd, e, nullptr);
    }
  }
  freeUseList(list);
  return e;
}
