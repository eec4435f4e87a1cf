// The debugger's command handler and command loop: the run's state, the
// argument syntax with its next-item rules, the inode-file table and the
// reading and writing of inode records.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdService.h"
#include "cfgmgr/CmdOutput.h"
#include "debug/Dbfs.h"
#include "debug/DebugCommands.h"
#include "fs/cache/FsOpen.h"
#include "fs/ll/LLOpenFile.h"
#include "log/UpdateLogger.h"
#include "stripe/StripeGroup.h"

namespace dbfs {

// Packs its variable arguments into a va_list for ceprintf and returns that call's result. The
// arguments must match the format exactly, which is why callers cast 64-bit values to long long
// for %lld.
int out(int conn, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = ceprintf(cmdPrintStdout, 0, conn, 0, 0, format, ap);
  va_end(ap);
  return rc;
}

// The caller's value is the default: a null text, or one that does not start with a number, leaves
// *v as it was. "0x1F" gives 31, "010" gives 10 because only 0x switches the base, and "12ab"
// gives 12 because sscanf stops at the first character that does not fit.
void getInt(const char* text, int32_t* v)
{
  if (text == nullptr)
    return;
  // Hex is read as unsigned and then cast, so 0xFFFFFFFF is accepted and stored as -1.
  unsigned x;
  int d;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (std::sscanf(text + 2, "%x", &x) == 1)
      *v = (int32_t)x;
  } else if (std::sscanf(text, "%d", &d) == 1) {
    *v = d;
  }
}

// Follows the rules of getInt with 64-bit conversions, so a hex value may use 16 digits.
void getInt64(const char* text, int64_t* v)
{
  if (text == nullptr)
    return;
  unsigned long long x;
  long long d;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (std::sscanf(text + 2, "%llx", &x) == 1)
      *v = (int64_t)x;
  } else if (std::sscanf(text, "%lld", &d) == 1) {
    *v = d;
  }
}

// A leading sign sets isDelta: "+8" gives 8 and "-8" gives -8, both with the flag true, while "8"
// gives 8 with the flag false. The flag depends on the first character alone, even when no number
// follows and *v keeps its value. A null text touches neither output.
void getDelta64(const char* text, int64_t* v, bool* isDelta)
{
  if (text == nullptr)
    return;
  *isDelta = text[0] == '+' || text[0] == '-';
  long long d;
  if (std::sscanf(text[0] == '+' ? text + 1 : text, "%lld", &d) == 1)
    *v = d;
}

void getDelta(const char* text, int32_t* v, bool* isDelta)
{
  int64_t d = *v;
  getDelta64(text, &d, isDelta);
  *v = (int32_t)d;
}

// True means the caller has to stop, and the message is already printed. argv[1] is named only
// when argc shows that it exists.
bool noDevice(int conn, StripeGroup* sg, int argc, char** argv)
{
  if (sg != nullptr)
    return false;
  if (argc >= 2)
    printCLEM(conn, CLEM_BAD_DEVICE, argv[1]);
  else
    printCLEM(conn, CLEM_NO_DEVICE);
  return true;
}

// ---- the inode files of the run

int initInode0Files(int conn, StripeGroup* sg, Inode0Table* t)
{
  // Entry 0 stands for snapshot 0 and keeps a default address; the entries after it are the
  // snapshots found through the descriptor. No file is opened here, since getInode0FileP does that
  // when a snapshot is first needed.
  for (inode0_file_info& e : t->e)
    e = inode0_file_info();
  t->e[0].snapId = 0;
  t->n = 1;
  int count = sg->sgDesc.nSGSnapItems;
  // The clamp holds t->n to at most MaxSnapItems + 1, whatever count the descriptor carries.
  if (count > MaxSnapItems) {
    out(conn, "SGDesc has %d snapItems, max of %d allowed\n", count, MaxSnapItems);
    count = MaxSnapItems;
  }
  for (int i = 0; i < count; i++) {
    int snapId = -1;
    RepDiskAddr addr;
    // An index that yields no snapshot is passed over without moving t->n, so the used entries
    // stay contiguous and searches can stop at n.
    if (sg->getSnapIdViaIndex(i, &snapId, &addr) != E_OK)
      continue;
    t->e[t->n].snapId = snapId;
    t->e[t->n].addr = addr;
    t->n++;
  }
  return t->n;
}

// Looks the snapshot up by id and keeps the opened file in its entry, so later reads and writes of
// the same snapshot reuse it. The returned pointer belongs to the table or to the open file
// system, so callers must not delete it. Null means that the reason has already been printed.
LLOpenFile* getInode0FileP(Inode0Table* t, int conn, StripeGroup* sg, int snapId)
{
  inode0_file_info* e = nullptr;
  for (int i = 0; i < t->n && e == nullptr; i++)
    if (t->e[i].snapId == snapId)
      e = &t->e[i];
  if (e == nullptr) {
    out(conn, "Failed to locate inode file for snap %d\n", snapId);
    return nullptr;
  }
  if (e->fileP != nullptr)
    return e->fileP;
  // The file system open here has its inode files; use them, not a copy.
  if (sg->getFsP() != nullptr && (e->fileP = InodeToOpenFile(sg, 0, snapId)) != nullptr) {
    // Not owned, so freeInode0Files drops this pointer without deleting the file.
    e->owned = false;
    return e->fileP;
  }
  Errno rc = E_OK;
  LLOpenFile* f = new LLOpenFile(sg, nullptr, &rc);
  if (f == nullptr)
    rc = E_NOMEM;
  // The constructor reports through rc, so the object is tested before open is called. The entry
  // receives the file only after open succeeds, which lets a later call try again after a failure.
  if (rc != E_OK) {
    out(conn, "Error creating inode file for snap %d, rc=%d\n", snapId, rc);
    delete f;
    return nullptr;
  }
  rc = f->open(0, snapId, sg->getInodeSize(), e->addr);
  if (rc != E_OK) {
    out(conn, "Cannot open inode file for snap %d, rc=%d\n", snapId, rc);
    delete f;
    return nullptr;
  }
  e->fileP = f;
  e->owned = true;
  return f;
}

// Deletes only the files that the table opened itself. An entry that had a file also loses its
// address, so the table must go through initInode0Files again before another run uses it.
void freeInode0Files(Inode0Table* t)
{
  for (int i = 0; i < t->n; i++) {
    inode0_file_info& e = t->e[i];
    if (e.owned)
      delete e.fileP;
    if (e.owned || e.fileP != nullptr) {
      e.fileP = nullptr;
      e.owned = false;
      e.addr = RepDiskAddr();
    }
  }
}

// Prints its own failures, so callers need only test the result. With quiet set, E_HOLE is
// returned without a message, but other errors are still printed. *addrOut stays untouched when
// the number is out of range or the inode file is unavailable, and is set in the other cases even
// if the read fails.
Errno ReadInode(int conn, StripeGroup* sg, int inodeNum, int snapId, bool quiet, Buffer* buf,
                RepDiskAddr* addrOut, Inode0Table* t)
{
  const StripeGroupDesc& d = sg->sgDesc;
  if (inodeNum < 0 || inodeNum >= d.nInodes) {
    out(conn, "Inode number %d out of range [0..%d]\n", inodeNum, d.nInodes);
    return E_NOENT;
  }
  LLOpenFile* f = getInode0FileP(t, conn, sg, snapId);
  if (f == nullptr)
    return E_SNAPFILE_UNAVAIL;
  // The inode file is itself inode 0, so for snapshot 0 that inode is fetched from the address in
  // the descriptor and not as a record of the file it describes. Inode 0 of another snapshot goes
  // through readRecord like the rest.
  if (inodeNum == 0 && snapId == 0) {
    Errno rc = sg->readRepDA(d.inode0Addr, d.sectorsPerInode, *buf, 0, nullptr, nullptr);
    if (rc != E_OK)
      out(conn, "Error %d reading inode 0\n", rc);
    *addrOut = d.inode0Addr;
    return rc;
  }
  LLCachedRecAddr rec;
  Errno rc = f->readRecord(inodeNum, buf, 0, d.inodeSize, nullptr, nullptr, &rec);
  *addrOut = rec.getDiskAddr();
  if (rc == E_HOLE && !quiet)
    out(conn, "HOLE found for inode %d in inode0 file for snap %d\n", inodeNum, snapId);
  else if (rc != E_OK && rc != E_HOLE)
    out(conn, "Error %d reading inode %d snap %d\n", rc, inodeNum, snapId);
  return rc;
}

// Makes the same split as ReadInode: inode 0 of snapshot 0 goes to the descriptor's address, the
// others go through writeRecord. The range is tested first, so a bad number writes nothing.
Errno WriteInode(int conn, StripeGroup* sg, int inodeNum, int snapId, Buffer* buf,
                 Inode0Table* t)
{
  const StripeGroupDesc& d = sg->sgDesc;
  if (inodeNum < 0 || inodeNum >= d.nInodes) {
    out(conn, "Inode number out of range\n");
    return E_NOENT;
  }
  LLOpenFile* f = getInode0FileP(t, conn, sg, snapId);
  if (f == nullptr)
    return E_SNAPFILE_UNAVAIL;
  if (inodeNum == 0 && snapId == 0) {
    Errno rc = sg->writeRepDA(d.inode0Addr, d.sectorsPerInode, *buf, 0);
    if (rc != E_OK)
      out(conn, "Error %d writing inode 0\n", rc);
    return rc;
  }
  Errno rc = f->writeRecord(inodeNum, buf, d.inodeSize, nullptr, nullptr, InodeBlock, 0);
  if (rc != E_OK)
    out(conn, "Error %d writing inode %d snap %d\n", rc, inodeNum, snapId);
  return rc;
}

}  // namespace dbfs

using namespace dbfs;

namespace {

const char* const helpLines[] = {
    "desc                 - display stripe group descriptor",
    "sector d:n           - display sector n on disk d",
    "sector width[1|2|4|8|All] - change word size of sector display",
    "comp d1:n1 d2:n2 [s] - compare s sectors at specified disk addresses",
    "copy d1:n1 d2:n2 [s] - copy s sectors from d1:n1 to d2:n2",
    "edit d:n             - edit contents of sector n on disk d",
    "inode i              - display inode number i",
    "inode d:n            - display inode at sector n on disk d",
    "sinode s i           - display inode number i in snapsot s",
    "vinode i [maxi]      - display valid inodes from i to maxi",
    "svinode s i [maxi]    - display valid inodes from i to maxi in snapshot s",
    "ls i [maxi]          - display summary of valid inodes from i to maxi",
    "sls s i [maxi]       - display summary of valid inodes in snapshot s",
    "lsdir i              - display directory entries stored in inode i",
    "slsdir s i           - display directory entries stored in inode i snap s",
    "ind d:n              - display indirect block at sector n on disk d",
    "data d:n [s]         - display data block at sector n on disk d [s subblocks]",
    "dir d:n              - display directory block at sector n on disk d",
    "log i                - display log file with inode number i",
    "aseg r s             - display alloc segment s in region r",
    "asegsum [f] [l]      - display summary of alloc segments in regions f to l",
    "quota i              - display contents of quota file with inode number i",
    "squota s i           - display contents of snapshot quota file",
    "<newline>            - display next item of same type",
    "patch ...            - patch the file system (type \"patch ?\" for details)",
    "spatch s ...         - patch snapshot s",
    "terse [cmd]          - toggle terse mode on/off [then do cmd if specidifed]",
    "quit or q            - exit program",
    "  Keyword entered without value redisplays the last item of the type",
    "  All numbers may be entered in hex by prefixing with '0x'",
};

void DoHelp(int conn) { printLines(conn, helpLines); }

// Indexed by lastKind for the prompt in nextLine, so the order has to follow the values of the k
// constants.
const char* const kindNames[] = {"sector", "edit",  "inode",   "ls",      "vinode",
                                 "indirect", "data", "directory", "lsdir", "quota",
                                 "compare", "copy", "log",     "aseg",    "asegsum"};

// Several words may share a kind and differ only in snap, as ls and sls do. runLine turns snap
// into a reset of curSnap, a value read from the next token, or no change.
struct Word {
  const char* name;
  int kind;           // -1: not a kind of its own
  int snap;           // 0 selects snapshot 0, 1 takes a snapshot id, 2 one of 1-31, -1 neither
};
// runLine handles these itself and never passes them to runKind. They therefore never reach
// lastKind, and an empty line after desc or patch goes on with the kind used before it.
enum { wDesc = 100, wPatch, wQuit, wHelp };
const Word words[] = {
    {"desc", wDesc, -1},     {"sector", kSector, -1},  {"comp", kCompare, -1},
    {"copy", kCopy, -1},     {"edit", kEdit, -1},      {"inode", kInode, 0},
    {"sinode", kInode, 1},   {"vinode", kVinode, 0},   {"svinode", kVinode, 2},
    {"ls", kLs, 0},          {"sls", kLs, 2},          {"lsdir", kLsdir, 0},
    {"slsdir", kLsdir, 2},   {"ind", kIndirect, -1},   {"indirect", kIndirect, -1},
    {"data", kData, -1},     {"dir", kDirectory, -1},  {"log", kLog, -1},
    {"aseg", kAseg, -1},     {"asegsum", kAsegsum, -1}, {"quota", kQuota, 0},
    {"squota", kQuota, 2},   {"patch", wPatch, 0},     {"spatch", wPatch, 2},
    {"quit", wQuit, -1},     {"q", wQuit, -1},         {"?", wHelp, -1},
    {"help", wHelp, -1},
};

constexpr int MaxTokens = 8;

// How a command got its arguments: typed ones, the word alone, or an empty
// line (the next item).
enum How { withArgs, wordAlone, nextItem };

// The state of one session, kept between commands so that a word alone or an empty line can work
// out what to show. Sector, indirect, data and directory displays each have their own last
// address, while the inode, ls, vinode, lsdir and quota commands share lastInode and curSnap.
struct Run {
  int conn;
  StripeGroup* sg;
  Inode0Table table;
  bool terse = true;
  int width = 1;
  // The disk for an address typed as a sector number alone. It follows the last sector, indirect,
  // data or directory block shown.
  int curDisk = 1;
  int lastKind = kSector;
  // Only the first nArgs slots belong to the current line; the others may still hold numbers from
  // earlier commands.
  int32_t arg[5] = {0, 0, 0, 0, 0};
  int nArgs = 0;
  DiskAddr48 lastSector, lastInd, lastData, lastDir, lastInodeAddr;
  int32_t lastInode = 0;
  bool lastByAddr = false;      // the last inode was shown by disk address
  // Distance from the first to the last inode of the last typed range, or -1 to run to the end of
  // the inodes.
  int32_t rangeLen = -1;
  int curSnap = 0;
  int32_t lastLogInode = 0;
  DiskAddr48 compA, compB, copyA, copyB;
  int32_t compCount = 1, copyCount = 1;
  int32_t asegRegion = 0, asegSegment = 0, asegFirst = 0, asegLast = 0;
};

int sectorsPerInode(const Run& r)
{
  return r.sg->sgDesc.inodeSize / r.sg->getSectorSize();
}

// The address of a one-address command from the typed arguments.
DiskAddr48 typedAddr(const Run& r)
{
  return r.nArgs >= 2 ? makeAddr(r.arg[0], r.arg[1]) : makeAddr(r.curDisk, r.arg[0]);
}

// After "sector 2:50", "sector 60" shows 2:60, an empty line then shows 2:61, and "sector" alone
// shows 2:61 again. Edit shares lastSector, so the two commands can alternate on one sector.
void showSector(Run& r, How how, bool edit)
{
  if (how == withArgs)
    r.lastSector = typedAddr(r);
  else if (how == nextItem)
    r.lastSector = addSectors(r.lastSector, 1);
  if (edit)
    DoEdit(r.conn, r.lastSector, r.sg);
  else
    DoSector(r.conn, r.lastSector, r.sg, r.width);
  r.curDisk = diskOf(r.lastSector);
}

// lastByAddr remembers which notation was used last, because the next item differs: the number
// goes up by one, or the address moves by the sectors of one inode. With 4096-byte inodes and
// 512-byte sectors, 1:800 is followed by 1:808.
void showInode(Run& r, How how)
{
  if (how == withArgs && r.nArgs >= 2) {
    r.lastInodeAddr = makeAddr(r.arg[0], r.arg[1]);
    // Marks that no inode number is known; an ls or vinode without arguments then starts at inode
    // 0.
    r.lastInode = -1;
    r.lastByAddr = true;
  } else if (how == withArgs) {
    r.lastInode = r.arg[0];
    r.lastByAddr = false;
  } else if (how == nextItem && r.lastByAddr) {
    r.lastInodeAddr = addSectors(r.lastInodeAddr, sectorsPerInode(r));
  } else if (how == nextItem) {
    r.lastInode++;
  }
  // A typed -1 is a number out of range, not the inode at an address.
  if (!r.lastByAddr && r.lastInode < 0)
    out(r.conn, "Inode number %d out of range [0..%d]\n", r.lastInode, r.sg->sgDesc.nInodes);
  else
    DoInode(r.conn, r.lastByAddr ? -1 : r.lastInode, r.curSnap, r.lastInodeAddr, r.sg, r.terse,
            &r.table);
}

// Keeps the length of a range rather than its end, so the next item covers a range of the same
// size. "ls 10 19" stores length 9 and ends with lastInode 19; an empty line then lists 20 to 29,
// and "ls 100" lists 100 to 109. An end below the start stores -1, which lists up to the last
// inode.
void listInodes(Run& r, How how, bool summary)
{
  int32_t first = r.lastInode;
  if (how == withArgs) {
    first = r.arg[0];
    if (r.nArgs >= 2)
      r.rangeLen = r.arg[1] < first ? -1 : r.arg[1] - first;
  } else if (how == nextItem) {
    first = r.lastInode + 1 < 0 ? 0 : r.lastInode + 1;
  }
  int maxInode = r.rangeLen < 0 ? -1 : first + r.rangeLen;
  DoVinode(r.conn, &first, r.curSnap, r.sg, r.terse, maxInode, summary, &r.table);
  r.lastInode = first;
  r.lastByAddr = false;
}

// comp and copy: each with its own pair and count.
void rawPair(Run& r, How how, bool copy)
{
  DiskAddr48& a = copy ? r.copyA : r.compA;
  DiskAddr48& b = copy ? r.copyB : r.compB;
  int32_t& count = copy ? r.copyCount : r.compCount;
  if (how == withArgs && r.nArgs >= 4) {
    a = makeAddr(r.arg[0], r.arg[1]);
    b = makeAddr(r.arg[2], r.arg[3]);
    if (r.nArgs >= 5)
      count = r.arg[4];
  } else {
    // Without four numbers, both addresses move on by the count of the last run before a typed
    // count replaces it. After "copy 1:0 2:0 8", "copy 4" copies 4 sectors from 1:8 to 2:8.
    a = addSectors(a, count);
    b = addSectors(b, count);
    if (how == withArgs)
      count = r.arg[0];
  }
  if (copy)
    DoCopy(r.conn, a, b, count, r.sg);
  else
    DoCompare(r.conn, a, b, count, r.sg);
}

// Resolves the arguments of one command against the saved state, runs it, and records the kind for
// a following empty line or a line of bare numbers.
void runKind(Run& r, int kind, How how)
{
  StripeGroupDesc& d = r.sg->sgDesc;
  switch (kind) {
    case kSector:
    case kEdit:
      showSector(r, how, kind == kEdit);
      break;
    case kInode:
      showInode(r, how);
      break;
    case kVinode:
    case kLs:
      listInodes(r, how, kind == kLs);
      break;
    case kIndirect:
      r.lastInd = how == withArgs ? typedAddr(r) : addSectors(r.lastInd, 1);
      DoIndirect(r.conn, r.lastInd, r.sg, r.terse);
      r.curDisk = diskOf(r.lastInd);
      break;
    case kData: {
      // The step is a full block even if the last display covered fewer subblocks. With 32
      // subblocks of 16 sectors, 1:1000 is followed by 1:1512.
      r.lastData = how == withArgs ? typedAddr(r)
                                   : addSectors(r.lastData, d.subblocksPerFullBlock *
                                                                d.sectorsPerSubblock);
      int subblocks = how == withArgs && r.nArgs >= 3 ? r.arg[2] : 0;
      DoBlock(r.conn, r.lastData, subblocks, r.sg);
      r.curDisk = diskOf(r.lastData);
      break;
    }
    case kDirectory:
      // No next address is derived for directory blocks, so an empty line shows the same block
      // again.
      if (how == withArgs)
        r.lastDir = typedAddr(r);
      DoDirectory(r.conn, r.lastDir, r.sg, r.terse);
      r.curDisk = diskOf(r.lastDir);
      break;
    case kLsdir:
    case kQuota:
      // Without arguments the shared lastInode is used, so "lsdir" after "inode 12" lists
      // directory 12.
      if (how == withArgs) {
        r.lastInode = r.arg[0];
        r.lastByAddr = false;
      }
      if (kind == kLsdir)
        DoLSDirectory(r.conn, r.sg, r.lastInode, r.curSnap, &r.table);
      else
        DoQuota(r.conn, r.sg, r.lastInode, r.curSnap, &r.table);
      break;
    case kCompare:
    case kCopy:
      rawPair(r, how, kind == kCopy);
      break;
    case kLog:
      r.lastLogInode = how == withArgs ? r.arg[0] : r.lastLogInode + 1;
      DoLog(r.conn, r.lastLogInode, r.sg, r.terse, &r.table);
      break;
    case kAseg:
      if (how == withArgs) {
        r.asegRegion = r.arg[0];
        r.asegSegment = r.nArgs >= 2 ? r.arg[1] : r.asegSegment;
      } else if (how == nextItem) {
        r.asegSegment++;
      }
      DoASeg(r.conn, r.sg, r.asegRegion, r.asegSegment, r.terse, 0);
      break;
    case kAsegsum:
      if (how == withArgs) {
        r.asegFirst = r.arg[0];
        r.asegLast = r.nArgs >= 2 ? r.arg[1] : r.asegLast;
      }
      if (how != nextItem)
        DoASegSum(r.conn, r.sg, r.asegFirst, r.asegLast, r.terse);
      break;
  }
  r.lastKind = kind;
}

// Cuts the line: the first word at blanks and tabs, up to seven more at
// blanks, tabs and colons.  The tokens point into line.
int cutTokens(char* line, char* tok[MaxTokens])
{
  // "sector 3:100" becomes sector, 3 and 100. Separators in a row count as one, the line is
  // altered in place, and whatever follows the eighth token is ignored.
  int n = 0;
  char* p = line;
  for (; n < MaxTokens; n++) {
    const char* seps = n == 0 ? " \t" : " \t:";
    p += std::strspn(p, seps);
    if (*p == '\0')
      break;
    tok[n] = p;
    p += std::strcspn(p, seps);
    if (*p != '\0')
      *p++ = '\0';
  }
  for (int i = n; i < MaxTokens; i++)
    tok[i] = nullptr;
  return n;
}

// The match is exact and case-sensitive; null for an unknown word makes runLine print the help.
const Word* findWord(const char* w)
{
  for (const Word& x : words)
    if (std::strcmp(x.name, w) == 0)
      return &x;
  return nullptr;
}

// Paired by index with widthWords; a new width needs an entry in both and a larger bound in the
// loop of runLine.
const int widthValues[] = {1, 2, 4, 8, 15};
const char* const widthWords[] = {"width1", "width2", "width4", "width8", "widthAll"};

// The first five arguments as numbers, where typed.
void takeArgs(Run& r, char* const* tok, int n)
{
  r.nArgs = n < 5 ? n : 5;
  for (int i = 0; i < r.nArgs; i++)
    getInt(tok[i], &r.arg[i]);
}

// One command line; false ends the run.
bool runLine(Run& r, char* line)
{
  char* tok[MaxTokens];
  int n = cutTokens(line, tok);
  if (n == 0) {
    runKind(r, r.lastKind, nextItem);
    return true;
  }
  char** t = tok;
  // The toggle comes first, so "terse inode 5" shows inode 5 in the new mode. Moving t and n
  // together keeps t[0] the command word for the code below.
  if (std::strcmp(t[0], "terse") == 0) {
    r.terse = !r.terse;
    out(r.conn, "terse mode is now %s\n", r.terse ? "on" : "off");
    if (n == 1)
      return true;
    t++;
    n--;
  }
  // Without a command word, the tokens are all arguments of the last kind: after "inode 5", the
  // line "9" shows inode 9.
  if (t[0][0] >= '0' && t[0][0] <= '9') {
    takeArgs(r, t, n);
    runKind(r, r.lastKind, withArgs);
    return true;
  }
  const Word* w = findWord(t[0]);
  if (w == nullptr || w->kind == wHelp) {
    DoHelp(r.conn);
    return true;
  }
  if (w->kind == wQuit)
    return false;
  // curSnap outlives the line: after "sinode 3 12" an empty line shows inode 13 in snapshot 3, and
  // "inode 12" goes back to snapshot 0.
  if (w->snap == 0) {
    r.curSnap = 0;
  } else if (w->snap > 0 && n > 1) {
    long id = std::strtol(t[1], nullptr, 10);
    if (w->snap == 2 && (id < 1 || id > MaxSnapItems)) {
      out(r.conn, "Invalid snapid %s\n", t[1]);
      return true;
    }
    r.curSnap = (int)id;
    // The id is used up here, so "sinode 3" has no arguments left and shows the last inode again,
    // now in snapshot 3.
    t++;
    n--;
  }
  if (w->kind == wDesc) {
    DoDesc(r.conn, r.sg);
    return true;
  }
  if (w->kind == wPatch) {
    const char* a[5];
    // Patch operands stay text for DoPatch; positions past the end of the line become null.
    for (int i = 0; i < 5; i++)
      a[i] = i + 2 < n ? t[i + 2] : nullptr;
    DoPatch(r.conn, r.sg, r.curSnap, n > 1 ? t[1] : nullptr, a, &r.table);
    return true;
  }
  if (w->kind == kSector && n > 1) {
    for (int i = 0; i < 5; i++)
      if (std::strcmp(t[1], widthWords[i]) == 0) {
        r.width = widthValues[i];
        runKind(r, kSector, wordAlone);
        return true;
      }
  }
  takeArgs(r, t + 1, n - 1);
  runKind(r, w->kind, r.nArgs > 0 ? withArgs : wordAlone);
  return true;
}

// Interactive input: pending lines first, then one read after the prompt.
bool nextLine(Run& r, char* pending, char* line)
{
  if (pending[0] != '\0') {
    std::strcpy(line, pending);
  } else if (cgets(line, MaxLine, r.conn, 0, 0,
                   "Enter command or null to read next %s.  Type ? for help.\n",
                   kindNames[r.lastKind]) != 0) {
    return false;
  }
  // Without this, a pending line that has no newline would run again and again.
  pending[0] = '\0';
  // One read may bring several lines. "ls 5", a newline and "quit" run as two commands, with no
  // second prompt between them.
  if (char* nl = std::strchr(line, '\n')) {
    *nl = '\0';
    std::strcpy(pending, nl + 1);
  }
  return true;
}

// With arguments the session runs them and returns; without, it reads commands until quit or a
// failed read. The inode files are released before the Run that holds their table is deleted.
void DoFSDump(int conn, StripeGroup* sg, int argc, char** argv)
{
  Run* r = new Run();
  r->conn = conn;
  r->sg = sg;
  initInode0Files(conn, sg, &r->table);
  char line[MaxLine + 1];
  if (argc > 0) {
    line[0] = '\0';
    for (int i = 0; i < argc; i++) {
      // The bound leaves room for the closing null in MaxLine + 1 bytes; text beyond it is cut
      // off.
      std::strncat(line, argv[i], MaxLine - std::strlen(line));
      std::strncat(line, " ", MaxLine - std::strlen(line));
    }
    // Every line of the arguments runs, then the run ends.
    char* p = line;
    bool go = true;
    // A newline inside an argument starts another command, and a blank piece acts as an empty
    // line. A quit skips the pieces after it.
    while (go && p != nullptr) {
      char* nl = std::strchr(p, '\n');
      if (nl != nullptr)
        *nl = '\0';
      go = runLine(*r, p);
      p = nl != nullptr ? nl + 1 : nullptr;
    }
  } else {
    char pending[MaxLine + 1] = "";
    while (nextLine(*r, pending, line) && runLine(*r, line)) {
    }
  }
  freeInode0Files(&r->table);
  delete r;
}

}  // namespace

// The group is opened in debug mode before any command uses it. The first two entries of argv are
// not commands, so the session gets the rest. E_OK says only that the session ran, since the
// commands print their own errors.
Errno runVRDbFS(int conn, StripeGroup* sg, int argc, char** argv)
{
  if (noDevice(conn, sg, argc, argv))
    return E_NODEV;
  Errno rc = KVLOpenFS(sg, OpenForDebug, 0, conn);
  if (rc != E_OK)
    return rc;
  DoFSDump(conn, sg, argc - 2, argv + 2);
  return E_OK;
}

void debugRegisterCommands()
{
  registerToolCommand(15, runVRDbFS);
  registerToolCommand(28, runInfect);
}
