// Reading the configuration file: lines, sections, keywords and values, the
// end-of-pass adjustments and the cross-checks after pass 2.  The keyword
// table and the routines of single keywords are in ConfigKeywords.cpp.
#include "karvd/Config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "classes/basic/Console.h"
#include "classes/basic/NodeAddr.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/LowLevelComm.h"
#include "karvd/CfgSegFields.h"
#include "karvd/ConfigKeywords.h"
#include "karvd/ConfigSettings.h"
#include "tasking/TriggerPoint.h"

// Turns the configuration text into the daemon's global settings in two passes over the same file.
// parse_cfg loads the file and walks its lines: a section line decides whether the keywords after
// it apply to this node, and a keyword line is looked up and applied in the pass its table entry
// names. Each pass ends with its own adjustments, and check_cfg, run after pass 2, brings the
// dependent sizes into line. The file name and current line number are shared state that the
// messages rely on. This name is allocated by the first parse_cfg and kept for later ones.
char* configFileNameP;

namespace {

constexpr int CFG_SET = 18;             // catalogue set of every message here
constexpr int LINE_MAX_BYTES = 1024;
constexpr int KEYWORD_MAX = 255;
constexpr int THREAD_SUM_MAX = 164;     // prefetch plus worker1 threads

int line;                               // line being read, 1-based
bool interfacesCollected;
bool interfacesFailed;

const char* fileNameForMessages()
{
  return configFileNameP ? configFileNameP : "";
}

}  // namespace

// Receives the same text as the console for bad entries and range errors, but not for unknown
// keywords or the later adjustments. Being thread-local, it affects only the thread that set it.
thread_local void (*cfgMessageEcho)(const char* text);

void cfgBadEntry()
{
  char text[512];
  std::snprintf(text, sizeof(text),
                CatGets(CFG_SET, 7, "Bad config file entry in %s, line %d.\n"),
                fileNameForMessages(), line);
  consprintf(stderr, "%s", text);
  if (cfgMessageEcho)
    cfgMessageEcho(text);
}

namespace {

void rangeMessage(int64_t value, const char* name, int64_t min, int64_t max,
                  int64_t used)
{
  char text[512];
  std::snprintf(text, sizeof(text),
                CatGets(CFG_SET, 17,
                        "Value '%lld' for '%s' is out of range in %s.\n"
                        "  Valid values are %lld through %lld. %lld used.\n"),
                (long long)value, name, fileNameForMessages(), (long long)min,
                (long long)max, (long long)used);
  consprintf(stderr, "%s", text);
  if (cfgMessageEcho)
    cfgMessageEcho(text);
}

// An out-of-range value is reported and replaced by the nearer bound, not refused: with a range of
// 1 to 100, 500 becomes 100.
int64_t clampToRange(int64_t value, const char* name, int64_t min, int64_t max)
{
  int64_t used = value < min ? min : value > max ? max : value;
  if (used != value)
    rangeMessage(value, name, min, max, used);
  return used;
}

const char* skipBlanks(const char* p)
{
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' ||
         *p == '\v')
    p++;
  return p;
}

bool isKeywordChar(char c)
{
  return std::isalnum((unsigned char)c) || c == '_';
}

// Reads the whole file into a buffer of size + 2 bytes; null on failure.
char* readWholeFile(const char* path, size_t* length)
{
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return nullptr;
  struct stat st;
  char* buf = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    buf = static_cast<char*>(std::malloc((size_t)st.st_size + 2));
  size_t have = 0;
  bool ok = buf != nullptr;
  while (ok && have < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + have, (size_t)st.st_size - have);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file before st_size bytes counts as failure too, so a file that shrinks while being
    // read is never parsed in part.
    if (n <= 0)
      ok = false;
    else
      have += (size_t)n;
  }
  close(fd);
  if (!ok) {
    std::free(buf);
    return nullptr;
  }
  buf[have] = '\0';
  buf[have + 1] = '\0';
  *length = have;
  return buf;
}

bool buildFileName(const char* fileName)
{
  // Once built, the name stays, and a later call's fileName is ignored until a failed parse_cfg
  // frees it.
  if (configFileNameP)
    return true;
  size_t n = std::strlen(ConfigDirP) + 1 + std::strlen(fileName) + 1;
  configFileNameP = static_cast<char*>(std::malloc(n));
  if (!configFileNameP)
    return false;
  std::snprintf(configFileNameP, n, "%s/%s", ConfigDirP, fileName);
  return true;
}

// One keyword line (leading blanks already skipped).
void handleKeywordLine(const char* text, int pass, int applies)
{
  const char* p = text;
  while (isKeywordChar(*p))
    p++;
  size_t kwLen = (size_t)(p - text);
  char written[KEYWORD_MAX + 1];
  // A longer keyword is cut to 255 characters, both for the lookup and in the message.
  size_t copy = kwLen < KEYWORD_MAX ? kwLen : KEYWORD_MAX;
  std::memcpy(written, text, copy);
  written[copy] = '\0';
  char keyword[KEYWORD_MAX + 1];
  std::strcpy(keyword, written);
  strToLower(keyword);

  // The one character after the keyword is the separator, whatever it is.
  if (*p != '\0')
    p++;
  // Both "name=5" and "name 5" give the value "5".
  p = skipBlanks(p);
  char value[LINE_MAX_BYTES + 1];
  // Only a '#' that starts the value empties it. One further on stays in the text, and
  // ConfigExpr::parse accepts it as the end of a number.
  std::strcpy(value, *p == '#' ? "" : p);
  size_t n = std::strlen(value);
  while (n > 0 && std::isspace((unsigned char)value[n - 1]))
    value[--n] = '\0';

  const CfgKeyword* kw = findCfgKeyword(keyword);
  if (!kw) {
    // Reported in pass 1 only, so that one misspelling gives one message, and even when the
    // section is for other nodes.
    if (pass == 1)
      consprintf(stderr,
                 CatGets(CFG_SET, 8, "Unknown config parameter \"%s\" in %s, line %d.\n"),
                 written, fileNameForMessages(), line);
    return;
  }
  if (kw->pass == pass && applies)
    applyCfgKeyword(kw, value);
}

void endOfPass1()
{
  int sum = MaxPrefetchThreads + MaxWorkerThreads;
  if (sum > THREAD_SUM_MAX) {
    int oldPrefetch = MaxPrefetchThreads, oldWorker = MaxWorkerThreads;
    // With 100 prefetch and 228 worker threads the sum is 328, so prefetch becomes 100 * 164 / 328
    // = 50 and the workers get the remaining 114. The product is taken in 64 bits so that it
    // cannot overflow.
    int prefetch = (int)((int64_t)oldPrefetch * THREAD_SUM_MAX / sum);
    if (prefetch < 2)
      prefetch = 2;
    MaxPrefetchThreads = prefetch;
    MaxWorkerThreads = THREAD_SUM_MAX - prefetch;
    consprintf(stderr,
               CatGets(CFG_SET, 39,
                       "Sum of prefetchthreads(%d) and worker1threads(%d) exceeds %d. "
                       "Reducing them to %d and %d\n"),
               oldPrefetch, oldWorker, THREAD_SUM_MAX, MaxPrefetchThreads,
               MaxWorkerThreads);
  }
  if (nsdMinWorkerThreads > nsdMaxWorkerThreads)
    nsdMaxWorkerThreads = nsdMinWorkerThreads;
}

void endOfPass2()
{
  // Tested after all the lines of pass 2, so these values override the file's own settings
  // wherever they stand in it.
  if (cfgSegFields()->dmapienable)
    return;
  MaxDmEventBoxThreads = 1;
  MaxDmEventBoxes = 1;
  MaxDmEventTimeout = -1;
  MaxDmSessionFailureTimeout = -1;
  MaxDmMountTimeout = -1;
  MaxDmOrphanTimeout = -1;
  MaxDmSessionCleanupTimeout = -1;
}

bool isLocalAddress(IpAddr a)
{
  // The interfaces are collected on first need and only once. The flag is set before the attempt,
  // so a failure is not retried and every address then counts as not local.
  if (!interfacesCollected) {
    interfacesCollected = true;
    interfacesFailed = llc_init_interfaces() != 0;
  }
  return !interfacesFailed && llc_local_interfaces.find(a) >= 0;
}

int64_t roundUpToMB(int64_t v)
{
  const int64_t mb = 1048576;
  return (v + mb - 1) / mb * mb;
}

void attention(const char* name, int64_t value, const char* otherName,
               int64_t otherValue)
{
  consprintf(stderr,
             CatGets(CFG_SET, 25,
                     "Attention: %s (%lld) is not valid in conjunction with %s (%lld).\n"),
             name, (long long)value, otherName, (long long)otherValue);
}

void attentionSet(const char* name, int64_t value)
{
  consprintf(stderr, CatGets(CFG_SET, 26, "Attention: %s is set to %lld\n"), name,
             (long long)value);
}

}  // namespace

void ConfigExpr::parse(const char* text)
{
  // Set first, so that any refused text leaves no value behind and the getters leave the setting
  // alone.
  value = NoValue;
  const char* p = skipBlanks(text);
  int64_t v = 0;
  bool digits = false, overflow = false;
  for (; std::isdigit((unsigned char)*p); p++) {
    digits = true;
    // Tests before multiplying, since signed overflow is undefined. The loop still consumes the
    // remaining digits, which leaves p at the suffix.
    if (v > (INT64_MAX - (*p - '0')) / 10)
      overflow = true;
    else
      v = v * 10 + (*p - '0');
  }
  p = skipBlanks(p);
  int64_t scale = 1;
  if (*p == 'k' || *p == 'K')
    scale = 1024;
  else if (*p == 'm' || *p == 'M')
    scale = 1048576;
  if (scale != 1) {
    p++;
    if (v > INT64_MAX / scale)
      overflow = true;
    else
      v *= scale;
  }
  p = skipBlanks(p);
  // "64K" gives 65536 and "64 k # note" is accepted too, but "64KB" is refused for its trailing B
  // and "-1" for having no leading digit.
  if (!digits || overflow || (*p != '\0' && *p != '#')) {
    cfgBadEntry();
    return;
  }
  value = v;
}

void ConfigExpr::getValue(int* setting) const
{
  // The limit is checked before the narrowing cast; a larger value leaves the setting as it was.
  if (hasValue() && value <= INT_MAX)
    *setting = (int)value;
}

void ConfigExpr::getValue(int* setting, const char* name, int64_t min,
                          int64_t max) const
{
  if (hasValue() && value <= INT_MAX)
    *setting = (int)clampToRange(value, name, min, max);
}

void ConfigExpr::getValue64(int64_t* setting, const char* name, int64_t min,
                            int64_t max) const
{
  if (hasValue())
    *setting = clampToRange(value, name, min, max);
}

// Returns false with *flag untouched when the text is no boolean, so the caller can treat it as a
// string.
bool isBooleanOrString(const char* text, int* flag)
{
  if (!strcasecmp(text, "yes") || !strcasecmp(text, "true") || !std::strcmp(text, "1")) {
    *flag = 1;
    return true;
  }
  if (!strcasecmp(text, "no") || !strcasecmp(text, "false") || !std::strcmp(text, "0")) {
    *flag = 0;
    return true;
  }
  return false;
}

int getBooleanValue(const char* text, bool emptyIsYes)
{
  // With emptyIsYes, a keyword standing alone switches its setting on. Text that is no boolean is
  // reported and counts as 0.
  if (*text == '\0' && emptyIsYes)
    return 1;
  int flag;
  if (isBooleanOrString(text, &flag))
    return flag;
  cfgBadEntry();
  return 0;
}

IpAddr parseIpAddr(const char* text)
{
  char word[129];
  IpAddr a;
  // The width of 128 leaves room for the terminator in word. Only the first word is looked at.
  if (std::sscanf(text, " %128s", word) != 1 || a.parse(word) != 0) {
    cfgBadEntry();
    return IpAddrNone;
  }
  return a;
}

void strToLower(char* text)
{
  for (; *text; text++)
    *text = (char)std::tolower((unsigned char)*text);
}

const char* fgetsCopy(char* dest, int limit, const char* src, const char* end)
{
  // dest needs limit + 1 bytes. The newline is kept, and the returned pointer is where the next
  // call must start.
  int n = 0;
  while (n < limit && src < end) {
    char c = *src++;
    dest[n++] = c;
    if (c == '\n')
      break;
  }
  dest[n] = '\0';
  return src;
}

void handleMultiNodeOverrideLine(const char* text, int* applies)
{
  *applies = 0;
  const char* p = text + 1;   // past "["
  bool first = true;
  while (*p && *p != ']') {
    while (*p == ',' || std::isspace((unsigned char)*p))
      p++;
    const char* start = p;
    while (*p && *p != ']' && *p != ',' && !std::isspace((unsigned char)*p))
      p++;
    if (p == start)
      continue;
    char item[LINE_MAX_BYTES + 1];
    std::memcpy(item, start, (size_t)(p - start));
    item[p - start] = '\0';
    // The word "common" counts only as the first item; later it would be parsed as an address.
    if (first && !strcasecmp(item, "common")) {
      *applies = 1;
      return;
    }
    first = false;
    IpAddr a = parseIpAddr(item);
    // The first local address settles it, and the items after it are not parsed. A section with no
    // match, "[]" included, leaves *applies at 0.
    if (!(a == IpAddrNone) && isLocalAddress(a)) {
      *applies = 1;
      return;
    }
  }
}

void triggerCommand(const char* text)
{
  char name[256], count[32];
  const char* p = text;
  int used;
  // sscanf does not count %n in its result, so 2 means a full pair was read and used is set. A
  // name without a count ends the loop.
  while (std::sscanf(p, " %255s %31s%n", name, count, &used) == 2) {
    p += used;
    std::printf("trigger '%s' count '%s'\n", name, count);
    TriggerPoint::arm(name, std::atoi(count));
  }
}

int parse_cfg(const char* fileName, int pass)
{
  // No file name is not an error: the settings stay as they are, and the end-of-pass adjustments
  // are skipped.
  if (!fileName)
    return 0;
  size_t length = 0;
  char* buf = buildFileName(fileName) ? readWholeFile(configFileNameP, &length) : nullptr;
  if (!buf) {
    consprintf(stderr, CatGets(CFG_SET, 5, "Cannot open configuration file %s.\n"),
               configFileNameP ? configFileNameP : fileName);
    // Freed only after the message has used it; the next call then builds the name afresh.
    std::free(configFileNameP);
    configFileNameP = nullptr;
    return -1;
  }

  line = 0;
  // Keywords before the first section line apply to every node.
  int applies = 1;
  const char* src = buf;
  const char* end = buf + length;
  char text[LINE_MAX_BYTES + 1];
  while (src < end) {
    src = fgetsCopy(text, LINE_MAX_BYTES, src, end);
    line++;
    const char* p = skipBlanks(text);
    if (*p == '\0' || *p == '#')
      continue;
    if (*p == '[')
      handleMultiNodeOverrideLine(p, &applies);
    else
      handleKeywordLine(p, pass, applies);
  }

  if (pass == 1)
    endOfPass1();
  else
    endOfPass2();
  std::free(buf);
  return 0;
}

int check_cfg()
{
  int64_t maxBlock = cfgSegFields()->maxblocksize;
  // For a block size of 262144 this is 1310720 + 655360 = 1966080, which rounds up to 2097152 when
  // the minimum has to be raised.
  int64_t needed = 5 * maxBlock + 655360;
  if (minPagePoolSize < needed) {
    attention("minpagepool", minPagePoolSize, "maxblocksize", maxBlock);
    minPagePoolSize = roundUpToMB(needed);
    attentionSet("minpagepool", minPagePoolSize);
  }
  // Must follow the step above, so that the pool is compared with the minimum as finally raised.
  if (PagePoolSize < minPagePoolSize) {
    attention("pagepool", PagePoolSize, "minpagepool", minPagePoolSize);
    PagePoolSize = roundUpToMB(minPagePoolSize);
    attentionSet("pagepool", PagePoolSize);
  }
  if (MevrolaLeaseLong < MevrolaLease)
    MevrolaLeaseLong = MevrolaLease;
  return 0;
}

void cfg_error(const char* name, int value)
{
  if (name)
    consprintf(stderr,
               CatGets(CFG_SET, 20,
                       "Value '%d' for configuration parameter '%s' is not valid.\nCheck %s.\n"),
               value, name, fileNameForMessages());
  else
    consprintf(stderr, CatGets(CFG_SET, 21, "Configuration error: check %s.\n"),
               fileNameForMessages());
}
