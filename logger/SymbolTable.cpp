// Symbol table from nm output and readable ranges from /proc/self/maps.
//
// nm runs directly (posix_spawn with an argument vector), never through a
// shell: the paths come from argv and from the mappings file, and must not
// be interpreted.  The mappings file is read directly for the same reason.
// On x86-64 the program and its libraries are position independent, so a
// symbol's value is relative to the object's load base (start of an
// executable mapping minus its file offset).
#include "logger/SymbolTable.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/Assert.h"
#include "logger/ErrorLogSegment.h"

extern char** environ;

namespace {

constexpr size_t NM_LINE_MAX = 10000;
constexpr size_t MAPS_LINE_MAX = 4096;
constexpr size_t PATH_LIMIT = 1025;
constexpr uintptr_t THREAD_STACK_SIZE = 262144;

// The next free byte of the name storage, not its start: storeName moves it forward with each
// name.
char* StringArea;
size_t StringAreaSizeLeft;
// Records stay where they are once added, because the bucket chains and ByAddress point into this
// array.
Symbol* SymbolArea;
size_t NSymbols;
Symbol* Buckets[SYMBOL_BUCKETS];
// In address order only while SymbolTableSorted is true; each added symbol clears that flag.
Symbol** ByAddress;
bool SymbolTableSorted;
// Set after the first complete pass over the mappings, so that later passes rebuild only the
// ranges.
bool gotSymTable;

struct AddrRange {
  uintptr_t start, end;
  AddrRange* next;
};
AddrRange* ranges;

const char* storeName(const char* name)
{
  size_t len = std::strlen(name) + 1;
  // The size includes the terminating zero, so "NULL" needs 5 bytes. A full area ends in an
  // assertion, not in a truncated name.
  ASSERT(len < StringAreaSizeLeft);
  char* s = StringArea;
  std::memcpy(s, name, len);
  StringArea += len;
  StringAreaSizeLeft -= len;
  return s;
}

void SortSymbols()
{
  for (size_t i = 0; i < NSymbols; i++)
    ByAddress[i] = &SymbolArea[i];
  // The order among symbols with equal addresses is unspecified, so any one of several aliases may
  // be the one found.
  std::sort(ByAddress, ByAddress + NSymbols,
            [](const Symbol* a, const Symbol* b) { return a->address < b->address; });
  SymbolTableSorted = true;
}

// Runs nm on path (its dynamic symbols with dynamic); returns its output
// stream and pid, or null.
FILE* openNm(const char* path, bool dynamic, pid_t* pid)
{
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of nm; the dup2 action gives it a copy as
  // its standard output without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Six slots are exactly enough with dynamic set: nm, --demangle, -D, --, the path and the
  // closing null.
  const char* argv[6] = {"nm", "--demangle"};
  int n = 2;
  if (dynamic)
    argv[n++] = "-D";
  argv[n++] = "--";   // a path that begins with "-" is still a path
  argv[n++] = path;
  argv[n] = nullptr;
  // posix_spawn returns the error number itself, and pid is meaningful only when it returns 0.
  int rc = posix_spawn(pid, NM_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While this process held the write end open, the reader would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  // The caller owns both results: it closes the stream and waits for the pid.
  return fdopen(fds[0], "r");
}

// A position-independent object's symbols are relative to its load base.
bool isPositionIndependent(const char* path)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  Elf64_Ehdr eh;
  // A short read or a file that is not ELF counts as not position independent, which gives offset
  // 0.
  bool pie = read(fd, &eh, sizeof eh) == (ssize_t)sizeof eh &&
             std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_type == ET_DYN;
  close(fd);
  return pie;
}

// The program file: karvd_path when the process entry kept one.
const char* programPath(char* buf, size_t len)
{
  if (karvd_path != nullptr)
    return karvd_path;
  // readlink does not terminate the text; len - 1 leaves room for the zero added below.
  ssize_t n = readlink("/proc/self/exe", buf, len - 1);
  if (n < 0)
    return "";
  buf[n] = '\0';
  return buf;
}

// Start minus file offset of the first executable mapping of path.
uintptr_t loadBaseOf(const char* path)
{
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr)
    return 0;
  char line[MAPS_LINE_MAX];
  uintptr_t base = 0;
  while (std::fgets(line, sizeof line, f)) {
    uintptr_t start, end, off;
    char perms[8];
    int pathAt = 0;
    // The skipped fields and %n do not count, so a full match returns 4. pathAt becomes nonzero
    // only when the scan got past the inode.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %" SCNxPTR " %*s %*s %n", &start, &end,
                    perms, &off, &pathAt) < 4 || pathAt == 0)
      continue;
    char* p = line + pathAt;
    p[std::strcspn(p, "\n")] = '\0';
    if (std::strchr(perms, 'x') && std::strcmp(p, path) == 0) {
      // For example, a mapping at 0x555555556000 with file offset 0x1000 gives base
      // 0x555555555000.
      base = start - off;
      break;
    }
  }
  std::fclose(f);
  return base;
}

}  // namespace

unsigned SymbolHash(const char* name)
{
  uint32_t h = 0;
  // Each step shifts by four bits within 32, so only the last eight characters affect the result.
  // "AB" gives 0x410 ^ 0x42 = 0x452, bucket 1106.
  for (const unsigned char* p = (const unsigned char*)name; *p; p++)
    h = (h * 16) ^ *p;
  return h % SYMBOL_BUCKETS;
}

// InitSym sets SymbolArea only after all three allocations succeed, so this one pointer stands for
// the whole table.
bool symbolTableReady() { return SymbolArea != nullptr; }

namespace {
pthread_mutex_t SymbolTableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

SymbolTableHold::SymbolTableHold()
{
  pthread_mutex_lock(&SymbolTableLock);
  // InitSym comes first because ReadMap, which ReadProcMap uses for the libraries, does nothing
  // without a table.
  InitSym();
  ReadProcMap();
}

SymbolTableHold::~SymbolTableHold()
{
  pthread_mutex_unlock(&SymbolTableLock);
}

void InitSym()
{
  if (SymbolArea != nullptr)
    return;
  StringArea = static_cast<char*>(std::malloc(STRING_AREA_SIZE));
  Symbol* area = static_cast<Symbol*>(std::malloc(MAX_SYMBOLS * sizeof(Symbol)));
  ByAddress = static_cast<Symbol**>(std::malloc(MAX_SYMBOLS * sizeof(Symbol*)));
  if (StringArea == nullptr || area == nullptr || ByAddress == nullptr)
    return;   // the table stays empty
  StringAreaSizeLeft = STRING_AREA_SIZE;
  SymbolArea = area;
  std::memset(Buckets, 0, sizeof Buckets);
  // With an entry at address 0, every address has a symbol at or below it.
  AddSymbol(0, "NULL");
  char buf[PATH_MAX];
  const char* path = programPath(buf, sizeof buf);
  struct stat st;
  if (stat(path, &st) != 0) {
    std::fprintf(stderr, "InitSym: rc %d errno %d from stat file: %s\n", -1, errno, path);
    return;
  }
  // Values from a program linked at fixed addresses are already absolute, so they get offset 0.
  ReadMap(path, isPositionIndependent(path) ? loadBaseOf(path) : 0, 0);
}

namespace {
// Adds the symbols nm lists for path; returns how many, or -1 when nm
// cannot be run.
int readNmSymbols(const char* path, uintptr_t offset, uintptr_t end, bool dynamic)
{
  pid_t pid;
  FILE* f = openNm(path, dynamic, &pid);
  if (f == nullptr)
    return -1;
  // One static buffer serves all calls, so the caller must hold the table's lock.
  static char line[NM_LINE_MAX + 2];
  int added = 0;
  while (std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
      // The rest of an overlong line is read and discarded; otherwise its tail would be parsed as
      // a new symbol.
      std::fprintf(stderr, "ReadMap: Line overflow reading map file: '%s'\n", path);
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    line[len - 1] = '\0';
    char* rest;
    uintptr_t value = std::strtoull(line, &rest, 16);
    // In "0000000000001139 T main" rest points at " T main", so the name starts at rest + 3.
    // Undefined symbols have no value and are skipped here.
    if (value == 0 || rest == line || *rest != ' ' || rest[1] == '\0' || rest[2] != ' ')
      continue;
    uintptr_t addr = value + offset;
    if (end != 0 && addr >= end)
      continue;
    AddSymbol(addr, rest + 3);
    added++;
  }
  std::fclose(f);
  int status;
  // Reaps nm so that no zombie remains. Its status is not used: an nm that starts but lists
  // nothing counts as 0 symbols, which leads to the run with -D.
  waitpid(pid, &status, 0);
  return added;
}
}  // namespace

void ReadMap(const char* path, uintptr_t offset, uintptr_t end)
{
  if (SymbolArea == nullptr || std::strlen(path) >= PATH_LIMIT)
    return;
  int added = readNmSymbols(path, offset, end, false);
  if (added < 0) {
    std::fprintf(stderr, "ReadMap: Cannot open map file %s\n", path);
    return;
  }
  // Installed libraries are stripped to their dynamic symbols.
  if (added == 0)
    readNmSymbols(path, offset, end, true);
}

void ReadProcMap()
{
  // Mappings change between tracebacks, so the list starts empty each time. If the file cannot be
  // opened it stays empty and validAddr rejects every address.
  freeAddr();
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) {
    std::fprintf(stderr, "ReadProcMap: Cannot open map file %s\n", "/proc/self/maps");
    return;
  }
  char line[MAPS_LINE_MAX + 2];
  while (std::fgets(line, sizeof line, f)) {
    size_t len = std::strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
      std::fprintf(stderr, "ReadProcMap: Line overflow reading map file: '%s'\n", line);
      continue;
    }
    line[len - 1] = '\0';
    uintptr_t start, end, off;
    char perms[8];
    int pathAt = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %" SCNxPTR " %*s %*s %n", &start, &end,
                    perms, &off, &pathAt) < 4)
      continue;
    if (std::strchr(perms, 'r'))
      addAddr(start, end);
    const char* p = pathAt ? line + pathAt : "";
    // start - off is the object's load base, and end drops symbols that lie past this executable
    // mapping.
    if (!gotSymTable && std::strchr(perms, 'x') &&
        (std::strncmp(p, "/usr", 4) == 0 || std::strncmp(p, "/lib", 4) == 0 ||
         std::strncmp(p, "/home", 5) == 0))
      ReadMap(p, start - off, end);
  }
  std::fclose(f);
  // Not reached when the file cannot be opened, so the next traceback tries the libraries again.
  gotSymTable = true;
}

void AddSymbol(uintptr_t address, const char* name)
{
  if (LookupSymbolByName(name) == nullptr) {
    AddUniqueSymbol(address, name);
    return;
  }
  char alt[NM_LINE_MAX + 64];
  // Keeps names unique: a second "init" at 0x1234 becomes "init.1234", and if that is taken too,
  // "init.1234.1".
  std::snprintf(alt, sizeof alt, "%s.%lX", name, (unsigned long)address);
  for (int i = 1; LookupSymbolByName(alt) != nullptr; i++)
    std::snprintf(alt, sizeof alt, "%s.%lX.%d", name, (unsigned long)address, i);
  AddUniqueSymbol(address, alt);
}

void AddUniqueSymbol(uintptr_t address, const char* name)
{
  if (SymbolArea == nullptr)
    return;
  // The last record stays unused, so the table holds at most 0x1FFFF symbols.
  ASSERT(NSymbols < MAX_SYMBOLS - 1);   // "NSymbols < MAX_SYMBOLS"
  unsigned b = SymbolHash(name);
  for (Symbol* s = Buckets[b]; s; s = s->next) {
    if (std::strcmp(s->name, name) == 0) {
      std::fprintf(stderr,
                   "Symbol %s already in table with addr 0x%lX\nFailed to add symbol at addr 0x%lX\n",
                   name, (unsigned long)s->address, (unsigned long)address);
      break;
    }
  }
  Symbol* s = &SymbolArea[NSymbols++];
  s->address = address;
  s->name = storeName(name);
  s->next = Buckets[b];
  Buckets[b] = s;
  SymbolTableSorted = false;
}

Symbol* LookupSymbolByName(const char* name)
{
  if (SymbolArea == nullptr)
    return nullptr;
  for (Symbol* s = Buckets[SymbolHash(name)]; s; s = s->next)
    if (std::strcmp(s->name, name) == 0)
      return s;
  return nullptr;
}

Symbol* LookupSymbolByAddr(uintptr_t address)
{
  if (NSymbols == 0)
    return nullptr;
  // Sorting waits for the first lookup, so loading many symbols costs one sort rather than one for
  // each.
  if (!SymbolTableSorted)
    SortSymbols();
  if (NSymbols == 1)
    return ByAddress[0];
  // Finds the first symbol above the address; the one before it is the answer. With symbols at 0,
  // 0x1000 and 0x2000, both 0x1000 and 0x1800 give 0x1000. There is no upper limit: an address far
  // beyond the last symbol still gets that symbol.
  Symbol** it = std::upper_bound(ByAddress, ByAddress + NSymbols, address,
                                 [](uintptr_t a, const Symbol* s) { return a < s->address; });
  return it == ByAddress ? ByAddress[0] : *(it - 1);
}

void addAddr(uintptr_t start, uintptr_t end)
{
  if (start >= end)
    return;
  AddrRange** tail = &ranges;
  for (AddrRange* r = ranges; r; r = r->next) {
    // Neighbouring mappings are merged to keep the list short. A range that closes a gap joins
    // only the first neighbour found, which leaves validAddr's answers the same.
    if (r->end == start) {
      r->end = end;
      return;
    }
    if (r->start == end) {
      r->start = start;
      return;
    }
    tail = &r->next;
  }
  auto* n = static_cast<AddrRange*>(std::malloc(sizeof(AddrRange)));
  // A range lost here makes its addresses count as unreadable, so a walk stops early instead of
  // faulting.
  if (n == nullptr)
    return;
  *n = {start, end, nullptr};
  *tail = n;
}

void freeAddr()
{
  while (ranges) {
    // The link is read before its record is freed.
    AddrRange* n = ranges->next;
    std::free(ranges);
    ranges = n;
  }
}

bool validAddr(uintptr_t a)
{
  for (AddrRange* r = ranges; r; r = r->next)
    if (a >= r->start && a < r->end)
      return true;
  return false;
}

bool validStackAddr(uintptr_t sp, uintptr_t a)
{
  // The stack grows downwards, so the callers' frames lie at or above sp. The limit is exclusive:
  // sp + 262143 can pass, sp + 262144 cannot.
  return validAddr(a) && a >= sp && a < sp + THREAD_STACK_SIZE;
}
