// The node table from the system repository: the administration script
// "qxcommon getNodeDataForDaemon" reports every node's number, address,
// adapter type, host name and group-services number; the report is kept in
// a table sorted by address, with the common domain suffix cut off the
// names, and answers the lookups of the node table and of the set-up.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/TcpConn.h"
#include "karvd/ConfigSettings.h"
#include "quintal/Quintal.h"
#include "tasking/linux/SigChildNotify.h"

namespace {

// An entry in the table owns both strings. Slots not in use hold null strings and -1 numbers, so
// the whole allocation can be freed without regard to the count.
struct KbrEntry {
  int32_t nodeNumber;
  int32_t gsNumber;
  uint32_t addr;        // network byte order
  char* hostName;
  char* adapterType;
};

constexpr int KBR_CHUNK = 1024;

// Null when no table is loaded. KbrListCount entries are in use out of KbrListSize allocated, and
// after a load the used ones are sorted by address.
KbrEntry* KbrListP;
int KbrListCount;
int KbrListSize;
char* KbrDomainSuffixP;

// Guards the table for the locking lookups. The progress flag is set and cleared under it, and
// getNodeTabFromKbr, which takes no lock itself, is called by getNodeFromKbr with it held.
CfgMutex RefKbrMutex("Refresh Kbr");
CfgCond RefreshKbrCond("Refresh Kbr Cond");
int RefreshKbrIsInProgress;

void emptyEntries(KbrEntry* e, int n)
{
  for (int i = 0; i < n; i++)
    e[i] = KbrEntry{-1, -1, 0xFFFFFFFFu, nullptr, nullptr};
}

bool growTable()
{
  // The result goes into a local first because a failed realloc leaves the old block allocated,
  // and the table must still point to it to be freed.
  KbrEntry* p = (KbrEntry*)realloc(KbrListP, sizeof(KbrEntry) * (KbrListSize + KBR_CHUNK));
  if (p == nullptr)
    return false;
  // realloc leaves the added part uninitialised, while freeNodeTabFromKbr frees the strings of
  // every slot.
  emptyEntries(p + KbrListSize, KBR_CHUNK);
  KbrListP = p;
  KbrListSize += KBR_CHUNK;
  return true;
}

const char* clusterTypeWord()
{
  switch (clusterType) {
    case 1: return "qw";
    case 2: return "quorl";
    case 3: return "lc";
    case 4: return "zmk";
    default: return "single";
  }
}

// One report line: "nodeNo a.b.c.d adapterType host word [word gsNo]".
// False for a line without five valid fields.
bool parseLine(char* line, KbrEntry* e)
{
  // Tokens point into the line, which strtok_r cuts up in place. Fields after the eighth are
  // ignored.
  char* f[8] = {};
  int n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(line, " \t\n", &save); t && n < 8; t = strtok_r(nullptr, " \t\n", &save))
    f[n++] = t;
  if (n < 5)
    return false;
  int node, a, b, c, d;
  char extra;
  // The extra character catches trailing text: "12" converts one item and passes, "12x" converts
  // two and is refused.
  if (sscanf(f[0], "%d%c", &node, &extra) != 1)
    return false;
  if (sscanf(f[1], "%d.%d.%d.%d%c", &a, &b, &c, &d, &extra) != 4 || (a | b | c | d) & ~0xFF)
    return false;
  int gs = node;
  // The seventh field is optional; if it is absent or not a number, the node number serves for
  // both.
  if (n >= 7 && sscanf(f[6], "%d", &gs) != 1)
    gs = node;
  // Storing the parts in dotted order gives network byte order on any host.
  unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
  memcpy(&e->addr, bytes, 4);
  e->nodeNumber = node;
  e->gsNumber = gs;
  e->adapterType = strdup(f[2]);
  e->hostName = strdup(f[3]);
  // If one copy fails, the other is still in the entry, and the caller frees it.
  return e->adapterType && e->hostName;
}

bool endsWith(const char* name, const char* tail)
{
  size_t n = strlen(name), t = strlen(tail);
  // Strictly longer, so that cutting the tail never leaves an empty name.
  return n > t && strcmp(name + n - t, tail) == 0;
}

// The longest tail of the first name, starting with ".", that every name
// ends with while being longer than it.
void cutDomainSuffix()
{
  free(KbrDomainSuffixP);
  KbrDomainSuffixP = nullptr;
  const char* first = KbrListCount > 0 ? KbrListP[0].hostName : nullptr;
  const char* found = "";
  // Each step starts at the next dot, so the tails get shorter and the first one shared by all
  // names is the longest.
  for (const char* p = first ? strchr(first, '.') : nullptr; p; p = strchr(p + 1, '.')) {
    bool all = true;
    for (int i = 0; i < KbrListCount && all; i++)
      all = endsWith(KbrListP[i].hostName, p);
    if (all) {
      found = p;
      break;
    }
  }
  KbrDomainSuffixP = strdup(found);
  size_t t = strlen(found);
  // Each name was found to be longer than the suffix, so the subtraction cannot go below zero.
  for (int i = 0; t > 0 && i < KbrListCount; i++)
    KbrListP[i].hostName[strlen(KbrListP[i].hostName) - t] = '\0';
}

// Binary search; the entry or null.
KbrEntry* findAddr(uint32_t addr)
{
  // The comparison reads only the address, so the other fields of the key do not matter.
  KbrEntry key{-1, -1, addr, nullptr, nullptr};
  if (KbrListP == nullptr)
    return nullptr;
  return (KbrEntry*)bsearch(&key, KbrListP, KbrListCount, sizeof(KbrEntry), KbrListCompareByAddr);
}

// Runs the report and appends its lines; 0 or the error.
Errno readReport(const char* tmp)
{
  char cmd[512];
  // stderr goes to the temporary file, which keeps the script's messages out of the lines parsed
  // from the pipe.
  snprintf(cmd, sizeof cmd, "%s/bin/qxcommon getNodeDataForDaemon %s 2>%s",
           vrcSettings.installDir, clusterTypeWord(), tmp);
  int child = 0;
  // Cleared so that a failure which sets no errno is reported as 8 and not as some older error.
  errno = 0;
  FILE* p = SCN.pipeOpen(cmd, "r", &child);
  if (p == nullptr) {
    fprintf(stderr, CatGets(30, 1, "Could not run command %s\n"), cmd);
    return errno ? errno : 8;
  }
  char line[256];
  while (fgets(line, sizeof line, p)) {
    // On failure the entries read so far stay in the table; getNodeTabFromKbr frees them when it
    // sees the error.
    if (KbrListCount == KbrListSize && !growTable()) {
      SCN.pipeClose(p, child);
      unlink(tmp);
      return E_NOMEM;
    }
    // Starts with null strings for each line, so a refused line can be freed whether or not
    // anything was copied.
    KbrEntry e{-1, -1, 0xFFFFFFFFu, nullptr, nullptr};
    if (parseLine(line, &e))
      KbrListP[KbrListCount++] = e;
    else {
      free(e.hostName);
      free(e.adapterType);
    }
  }
  // The exit status is known only here, after the lines have been stored, so a failing script is
  // noticed with the table already filled.
  int rc = SCN.pipeClose(p, child);
  SCN.pipeShowErrors(tmp, -1);
  unlink(tmp);
  // A script that exits with 3 gives 3; one that exits with 0 but yields no usable line gives 8.
  if (KbrListCount == 0 || rc != 0) {
    fprintf(stderr, CatGets(30, 1, "Could not run command %s\n"), cmd);
    return rc > 0 ? rc : 8;
  }
  return E_OK;
}

}  // namespace

const char* kbrTmpTemplate = "/var/karv/tmp/qxcommon.XXXXXX";

int KbrListCompareByAddr(const void* a, const void* b)
{
  uint32_t x = ntohl(((const KbrEntry*)a)->addr), y = ntohl(((const KbrEntry*)b)->addr);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Ends the life of pointers given out by kbrEntryFor and kbrDomainSuffix. A second call finds
// nothing to free.
void freeNodeTabFromKbr()
{
  for (int i = 0; KbrListP && i < KbrListSize; i++) {
    free(KbrListP[i].hostName);
    free(KbrListP[i].adapterType);
  }
  free(KbrListP);
  KbrListP = nullptr;
  KbrListCount = KbrListSize = 0;
  free(KbrDomainSuffixP);
  KbrDomainSuffixP = nullptr;
}

// Replaces the table. If the report fails, the old table is gone as well. The suffix, if asked
// for, is a copy the caller frees.
Errno getNodeTabFromKbr(char** domain)
{
  freeNodeTabFromKbr();
  if (!growTable())
    return E_NOMEM;
  char tmp[256];
  // mkstemp writes the chosen name over the X's, so it works on a copy of the template.
  snprintf(tmp, sizeof tmp, "%s", kbrTmpTemplate);
  int fd = mkstemp(tmp);
  if (fd < 0) {
    fprintf(stderr, "getNodeTabFromKbr() was unable to create temporary file.\n");
    return E_OK;
  }
  // Only the name is needed, as the shell opens the file again for the redirection.
  close(fd);
  Errno e = readReport(tmp);
  if (e) {
    freeNodeTabFromKbr();
    return e;
  }
  cutDomainSuffix();
  qsort(KbrListP, KbrListCount, sizeof(KbrEntry), KbrListCompareByAddr);
  if (domain)
    *domain = strdup(KbrDomainSuffixP);
  return E_OK;
}

Errno getNodeFromKbr(uint32_t addr, int* nodeNumber, char** hostName, int* gsNumber)
{
  struct hostent* h = nullptr;
  // Only a temporary resolver failure is tried again, five attempts in all.
  for (int tries = 0; tries < 5; tries++) {
    h = gethostbyaddr(&addr, 4, AF_INET);
    if (h || h_errno != TRY_AGAIN)
      break;
    fprintf(stderr, "gethostbyaddr (%lX) returns NULL (h_errno %d). Retrying ...\n",
            (unsigned long)addr, h_errno);
  }
  *nodeNumber = *gsNumber = -1;
  // An unresolved address is not an error here: the numbers stay -1, which AssignNodeNumber turns
  // into E_NOENT.
  if (h == nullptr || h->h_addr_list[0] == nullptr) {
    if (hostName)
      *hostName = strdup("unknown host");
    return E_OK;
  }
  uint32_t first;
  // Copied because the resolver's result lies in storage that later calls reuse.
  memcpy(&first, h->h_addr_list[0], 4);
  RefKbrMutex.acquire();
  while (RefreshKbrIsInProgress)
    RefreshKbrCond.wait(RefKbrMutex, "wait for Kbr refresh");
  RefreshKbrIsInProgress = 1;
  KbrEntry* e = findAddr(first);
  // A miss reloads the table once and searches again; the reload frees the old entries.
  if (e == nullptr && getNodeTabFromKbr(nullptr) == E_OK)
    e = findAddr(first);
  if (e) {
    *nodeNumber = e->nodeNumber;
    *gsNumber = e->gsNumber;
  }
  if (hostName)
    *hostName = strdup(e && e->hostName ? e->hostName : "unknown host");
  RefreshKbrIsInProgress = 0;
  RefreshKbrCond.broadcast();
  RefKbrMutex.release();
  return E_OK;
}

Errno AssignNodeNumber(uint32_t addr, int* nodeNumber, char** hostName, int* gsNumber)
{
  int node = -1, gs = -1;
  Errno e = getNodeFromKbr(addr, &node, hostName, &gs);
  if (e)
    return e;
  *nodeNumber = node;
  if (gsNumber)
    *gsNumber = gs;
  return node == -1 || (gsNumber && gs == -1) ? E_NOENT : E_OK;
}

// Searches only the table already loaded and never starts a reload. The caller frees the copy.
char* getAdapterType(uint32_t addr)
{
  RefKbrMutex.acquire();
  while (RefreshKbrIsInProgress)
    RefreshKbrCond.wait(RefKbrMutex, "wait for Kbr refresh");
  KbrEntry* e = findAddr(addr);
  char* t = strdup(e && e->adapterType ? e->adapterType : "unknown adapter type");
  RefKbrMutex.release();
  return t;
}

long getnet_addr(const char* host)
{
  struct hostent* h = gethostbyname(host);
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr)
    return -1;
  struct in_addr a;
  memcpy(&a, h->h_addr_list[0], 4);
  return (long)inet_network(inet_ntoa(a));
}

void getNodeFromMachfile(uint32_t addr, int* nodeNumber, int* gsNumber)
{
  *nodeNumber = *gsNumber = -1;
  const char* path = getenv("HB_MACHINES_LIST");
  FILE* f = fopen(path ? path : "./machines.lst", "r");
  if (f == nullptr)
    return;
  // Host byte order, to match what getnet_addr returns.
  long want = (long)ntohl(addr);
  char line[81];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '*')
      continue;
    int n;
    char h1[81] = "", h2[81] = "";
    // The second host name is optional, and the first line with a matching host wins. The width of
    // 80 leaves room for the terminator.
    if (sscanf(line, "%d %80s %80s", &n, h1, h2) >= 2 && n >= 0 &&
        (getnet_addr(h1) == want || (h2[0] && getnet_addr(h2) == want))) {
      *nodeNumber = *gsNumber = n;
      break;
    }
  }
  fclose(f);
}

// For tests: the host name and numbers of the table entry of addr.
bool kbrEntryFor(uint32_t addr, int* nodeNumber, int* gsNumber, const char** name)
{
  // The name given back still belongs to the table and lasts until the next load.
  KbrEntry* e = findAddr(addr);
  if (e == nullptr)
    return false;
  *nodeNumber = e->nodeNumber;
  *gsNumber = e->gsNumber;
  *name = e->hostName;
  return true;
}
const char* kbrDomainSuffix() { return KbrDomainSuffixP; }
