// The debugger's commands that change a file system: "patch" of descriptor
// fields, inode fields, inode-map states and block addresses, and "edit" of
// the words of one sector.  They write straight to disk; nothing asks for
// confirmation.
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "debug/Dbfs.h"
#include "fs/cache/FileSystem.h"
#include "fs/meta/Inode.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "tasking/DumpMemory.h"

namespace dbfs {

namespace {

// Turns one debugger command into a checked change of on-disk data. DoPatch picks a handler by the
// first word; the inode handler reads the raw inode image, alters bytes in it and writes it back
// with a matching checksum, while descriptor changes are made under sgMutex and broadcast. For
// addresses, getBlockAddr walks from the inode down through the indirect blocks and hands back the
// slot plus the address of the block that holds it, which decides what patchAddr must write.
// DoEdit is separate: it loops over typed lines and keeps its edits in memory until "write".
const char* const patchHelp[] = {
    "patch desc format=x    - patch the format version number in the descriptor",
    "patch desc unbalanced  - mark the stripe group as unbalanced",
    "patch desc metaunbalanced  - mark metadata files as unbalanced",
    "patch desc userunbalanced  - mark user files as unbalanced",
    "",
    "patch inode inode# status del|user|res|log|snap|newValue",
    "                                      - change file status",
    "patch inode inode# fb [+|-]newValue   - change number of full blocks",
    "patch inode inode# fs [+|-]newValue   - change file size",
    "patch inode inode# sb [+|-]newValue   - change number of last block subblocks",
    "patch inode inode# cksm valid|override|zero|newValue - create an invalid checksum",
    "patch inode inode# indlvl direct|indirect|inode|newValue",
    "                                          - change indirection level",
    "patch inode inode# gen newValue           - change the inode generation",
    "patch inode inode# link newValue          - change the inode nlink",
    "patch inode inode# datarepl newValue      - change current data replicas",
    "patch inode inode# maxdatarepl newValue   - change max data replicas",
    "patch inode inode# metarepl newValue      - change current metadata replicas",
    "patch inode inode# maxmetarepl newValue   - change max metadata replicas",
    "patch inode inode# modified newSnapId     - change the modified snapId",
    "patch inode inode# copied newSnapId       - change the data snapId",
    "",
    "patch imap inode# new_value: 0 InodeUsed",
    "                             1 ToBeDeleted",
    "                             2 BeingCreated",
    "                             3 InodeFree",
    "patch imap [cluster|scatter]              - change inode map layout",
    "                                            must run fsck after this change",
    "patch bmap [cluster|scatter]              - change block alloc map layout",
    "                                            must run fsck after this change",
    "",
    "patch addr inode# leaf|root|level# block#-block# disk#:sector#|null|broken|ditto",
    "     - change the address for a range of blocks at a given level.",
    "         \"leaf\" changes addresses at the leaf for the range of blocks.",
    "         \"root\" changes addresses at the root for the range of blocks.",
    "         \"level#\" changes address at the given level",
    "                    level = 0 changes the leaf address, -1 changes the root.",
    "",
    "patch data inode# offset length [pattern]           - change data to pattern or 0's",
    "patch data inode# block#:subblock# length [pattern] - change data to pattern or 0's",
    "",
    "patch ?          - Produce this help information.",
    "",
};

// A null a compares false, so callers can test absent words directly; b must not be null.
bool is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// A whole word as a number: hexadecimal after "0x", else decimal.
bool parseNumber(const char* text, int64_t* v)
{
  unsigned long long x;
  long long d;
  char tail;
  // A sign before 0x is not taken as hexadecimal: "-0x10" goes down the decimal path, reads as -0,
  // and the x left over makes it fail.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // The extra %c catches trailing text: "12z" converts two items instead of one and is refused.
    if (std::sscanf(text + 2, "%llx%c", &x, &tail) != 1)
      return false;
    *v = (int64_t)x;
    return true;
  }
  if (std::sscanf(text, "%lld%c", &d, &tail) != 1)
    return false;
  *v = d;
  return true;
}

void patchDesc(int conn, StripeGroup* sg, const char* opt)
{
  StripeGroupDesc& d = sg->sgDesc;
  int format = 0;
  bool isFormat = opt != nullptr && std::sscanf(opt, "format=%d", &format) == 1;
  if (opt == nullptr) {
    out(conn, "Missing patch desc option.n\n");
    DoPatchHelp(conn);
    return;
  }
  if (!isFormat && !is(opt, "unbalanced") && !is(opt, "userunbalanced") &&
      !is(opt, "metaunbalanced")) {
    out(conn, "Invalid patch desc option \"%s\".\n\n", opt);
    DoPatchHelp(conn);
    return;
  }
  sg->sgMutex.acquire();
  if (isFormat) {
    d.curFmtVersion = format;
  } else {
    // Plain "unbalanced" passes both tests and sets both flags; the two longer words each skip the
    // other kind's flag.
    if (!is(opt, "metaunbalanced"))
      d.userFilesUnbalanced = 2;
    if (!is(opt, "userunbalanced"))
      d.metaFilesUnbalanced = 2;
    sg->diskStatusChangeCount++;
  }
  Errno rc = sgWriteSGDescAndBcast(sg, 0);
  sg->sgMutex.release();
  if (rc != E_OK)
    out(conn, "Error %d writing descriptor\n", rc);
}

// ---- patch inode

const char* statusName(int s)
{
  // The status has three bits, so 2, 4, 6 and 7 can occur too; they have no name here, but
  // applyField still accepts them as numbers.
  switch (s) {
    case 0: return "DELETED";
    case 1: return "USERFILE";
    case 3: return "RESERVED";
    case 5: return "LOGFILE";
    default: return "INVALID";
  }
}

// A keyword's value, or a number; false when the text is neither.
bool keywordOrNumber(const char* text, const char* const* words, const int* values, int n,
                     int64_t* v)
{
  // words and values run in parallel with n entries each, so a new keyword needs an entry in both
  // and a larger n at the call. Keywords are tried before numbers, and *v is left alone on
  // failure.
  for (int i = 0; i < n; i++)
    if (is(text, words[i])) {
      *v = values[i];
      return true;
    }
  return parseNumber(text, v);
}

// One row of the table that drives applyField for plain integer fields. The status, the
// indirection level and the checksum have packing or keywords of their own and are handled there
// separately.
struct Field {
  const char* name;
  int off;
  int bytes;          // 1, 2, 4 or 8 (big-endian)
  // When true, a leading + or - means a change to the old value; when false, -1 is simply the
  // value -1.
  bool relative;
  // A printf format that gets the old and then the new value as long long, so both conversions
  // must be ll ones.
  const char* message;
};
const Field fields[] = {
    {"fb", inode_off::nFullBlocks, 8, true, "Changing number of full blocks from %lld to %lld\n"},
    {"fs", inode_off::fileSize, 8, true, "Changing file size from %lld to %lld\n"},
    {"sb", inode_off::lastBlockSubblocks, 1, true,
     "Changing number of last block subblocks from %lld to %lld\n"},
    {"gen", inode_off::generation, 4, true, "Changing generation from 0x%llX to 0x%llX\n"},
    {"link", inode_off::nlink, 2, true, "Changing nlink from %lld to %lld\n"},
    {"datarepl", inode_off::currentDataReplicas, 1, false,
     "Changing current data replicas from %lld to %lld\n"},
    {"maxdatarepl", inode_off::maxDataReplicas, 1, false,
     "Changing max data replicas from %lld to %lld\n"},
    {"metarepl", inode_off::currentMetadataReplicas, 1, false,
     "Changing current metadata replicas from %lld to %lld\n"},
    {"maxmetarepl", inode_off::maxMetadataReplicas, 1, false,
     "Changing max metadata replicas from %lld to %lld\n"},
    {"modified", inode_off::fileModifiedSnapId, 4, true,
     "Changing fileModifiedSnapId from %lld to %lld\n"},
    {"copied", inode_off::dataCopiedSnapId, 4, true,
     "Changing fileCopiedSnapId from %lld to %lld\n"},
};

long long getField(const uint8_t* p, const Field& f)
{
  switch (f.bytes) {
    case 1: return p[f.off];
    case 2: return getBE16(p + f.off);
    // Four-byte fields are sign-extended, apart from the generation: 0xFFFFFFFF reads as -1 for
    // "modified" but as 4294967295 for "gen".
    case 4: return f.off == inode_off::generation ? (long long)getBE32(p + f.off)
                                                  : (long long)(int32_t)getBE32(p + f.off);
    default: return (long long)getBE64(p + f.off);
  }
}

void setField(uint8_t* p, const Field& f, long long v)
{
  // The casts drop high bits without notice, so applyField calls fits first; -1 in a two-byte
  // field is stored as 0xFFFF.
  switch (f.bytes) {
    case 1: p[f.off] = (uint8_t)v; break;
    case 2: putBE16(p + f.off, (uint16_t)v); break;
    case 4: putBE32(p + f.off, (uint32_t)v); break;
    default: putBE64(p + f.off, (uint64_t)v); break;
  }
}

// Whether v fits a field of that many bytes (as signed or unsigned).
bool fits(long long v, int bytes)
{
  // Also keeps the shifts below in range, as 8 * bytes would be 64.
  if (bytes >= 8)
    return true;
  // One byte takes -128..255 and two bytes -32768..65535.
  long long lo = -(1LL << (8 * bytes - 1)), hi = (1LL << (8 * bytes)) - 1;
  return v >= lo && v <= hi;
}

// True means rejected, with the message already printed, so the caller only has to return. Both
// ends of the range are allowed.
bool outOfRange(int conn, long long v, long long lo, long long hi)
{
  if (v >= lo && v <= hi)
    return false;
  out(conn, "Value %lld is out of range [%lld..%lld]\n", v, lo, hi);
  return true;
}

// Applies one field change to the image; false when nothing changed.
bool applyField(int conn, uint8_t* p, int inodeSize, const char* field, const char* value,
                bool* isChecksum)
{
  *isChecksum = false;
  static const char* const statusWords[] = {"del", "deleted", "user", "userfile",
                                            "res", "reserved", "log", "logfile"};
  static const int statusValues[] = {0, 0, 1, 1, 3, 3, 5, 5};
  static const char* const levelWords[] = {"direct", "indirect", "inode"};
  static const int levelValues[] = {1, 2, 0};
  static const char* const ckWords[] = {"override", "zero"};
  static const int ckValues[] = {(int)NoChecksum, 0};
  int64_t v = 0;
  if (is(field, "status") || is(field, "indlvl")) {
    bool status = is(field, "status");
    if (!keywordOrNumber(value, status ? statusWords : levelWords, status ? statusValues : levelValues,
                         status ? 8 : 3, &v)) {
      out(conn, "Invalid patch inode value \"%s\".\n", value);
      return false;
    }
    if (outOfRange(conn, v, 0, status ? 7 : 31))
      return false;
    // The byte holds the status in its low three bits and the indirection level in the upper five:
    // 17 is level 2, status 1. The range check above keeps v from spilling into the other part.
    int old = status ? p[inode_off::statusLevel] & 7 : p[inode_off::statusLevel] >> 3;
    if (status) {
      out(conn, "Changing file status from %s (%d) to %s (%d)\n", statusName(old), old,
          statusName((int)v), (int)v);
      p[inode_off::statusLevel] = (uint8_t)((p[inode_off::statusLevel] & ~7) | v);
    } else {
      out(conn, "Changing indirection level from %d to %d\n", old, (int)v);
      p[inode_off::statusLevel] = (uint8_t)((p[inode_off::statusLevel] & 7) | v << 3);
    }
    return true;
  }
  if (is(field, "cksm") || is(field, "checksum")) {
    uint32_t old = getBE32(p + inode_off::checksum);
    if (is(value, "valid"))
      v = CalcChecksum(p, inodeSize, inode_off::checksum);
    else if (!keywordOrNumber(value, ckWords, ckValues, 2, &v)) {
      out(conn, "Invalid patch inode value \"%s\".\n", value);
      return false;
    }
    if (outOfRange(conn, v, 0, 0xFFFFFFFFLL))
      return false;
    out(conn, "Changing checksum from 0x%X to 0x%X\n", old, (uint32_t)v);
    putBE32(p + inode_off::checksum, (uint32_t)v);
    *isChecksum = true;
    return true;
  }
  for (const Field& f : fields) {
    if (!is(field, f.name))
      continue;
    long long old = getField(p, f);
    int64_t x;
    // parseNumber does not see 0x behind a plus, so "+0x10" works only because the plus is
    // stripped here. A minus is left for it to read.
    if (!parseNumber(value[0] == '+' ? value + 1 : value, &x)) {
      out(conn, "Invalid patch inode value \"%s\".\n", value);
      return false;
    }
    // With an old value of 10, "-3" gives 7 on a relative field, so a number typed with a minus is
    // a step there and not the new value.
    bool delta = f.relative && (value[0] == '+' || value[0] == '-');
    long long nv = delta ? old + x : x;
    // Checks the result and not the typed number, because a small step can still push a field past
    // its width, such as 255 + 1 in one byte.
    if (!fits(nv, f.bytes)) {
      out(conn, "Value %lld does not fit the field \"%s\"\n", nv, f.name);
      return false;
    }
    out(conn, f.message, old, nv);
    setField(p, f, nv);
    return true;
  }
  out(conn, "Invalid patch inode parameter\"%s\".\n", field);
  DoPatchHelp(conn);
  return false;
}

void patchInode(int conn, StripeGroup* sg, int snapId, const char* const a[5], Inode0Table* t)
{
  // applyField reads the first character of the value, so a[2] has to be present.
  if (a[0] == nullptr || a[1] == nullptr || a[2] == nullptr) {
    out(conn, "Missing patch inode parameter.\n");
    DoPatchHelp(conn);
    return;
  }
  int32_t inodeNum = -1;
  getInt(a[0], &inodeNum);
  const StripeGroupDesc& d = sg->sgDesc;
  int ss = sg->getSectorSize();
  // Rounded up to whole sectors: an inode of 700 bytes with 512-byte sectors gets a buffer of
  // 1024.
  Buffer* b = newBuffer((d.inodeSize + ss - 1) / ss * ss, btInode, 0, nullptr, 0);
  RepDiskAddr where;
  if (ReadInode(conn, sg, inodeNum, snapId, false, b, &where, t) == E_OK) {
    uint8_t* p = reinterpret_cast<uint8_t*>(b->getDataAddr());
    bool isChecksum = false;
    if (applyField(conn, p, d.inodeSize, a[1], a[2], &isChecksum)) {
      // A checksum the user chose must survive, and recomputing would replace a deliberately wrong
      // one. For other fields the sum has to be taken after the change and before WriteInode.
      if (!isChecksum) {
        out(conn, "  recomputing inode's checksum.\n");
        putBE32(p + inode_off::checksum, CalcChecksum(p, d.inodeSize, inode_off::checksum));
      }
      WriteInode(conn, sg, inodeNum, snapId, b, t);
    }
  }
  delete b;
}

void patchImapState(int conn, StripeGroup* sg, const char* inodeText, const char* valueText)
{
  int32_t inodeNum = -1, value = -1;
  getInt(inodeText, &inodeNum);
  getInt(valueText, &value);
  const StripeGroupDesc& d = sg->sgDesc;
  if (inodeNum < 0 || inodeNum >= d.nInodes) {
    out(conn, "Inode number %d out of range [0..%d]\n", inodeNum, d.nInodes);
    return;
  }
  if (value < 0 || value > 3) {
    out(conn, "Invalid patch imap value %d\n", value);
    DoPatchHelp(conn);
    return;
  }
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr)
    out(conn, "File System Desc is not allocated\n");
  else if (fs->inodeAllocMapP == nullptr)
    out(conn, "Inode map is not allocated\n");
  else
    out(conn, "Changing imap not supported.\n");
}

// ---- patch addr

const char* const ddSpecial[] = {"null", "ditto", "broken"};

// The address words of "patch addr": false when they name none.
bool parseNewAddr(const char* w, const char* sector, DiskAddr48* da)
{
  if (is(w, "null")) {
    *da = *DiskAddr48::invalidDiskAddrP;
  } else if (is(w, "ditto")) {
    *da = *DiskAddr48::dittoDiskAddrP;
  } else if (is(w, "broken")) {
    *da = *DiskAddr48::brokenDiskAddrP;
  } else {
    if (w == nullptr || sector == nullptr || w[0] < '0' || w[0] > '9' || sector[0] < '0' ||
        sector[0] > '9')
      return false;
    int32_t disk = 0;
    int64_t s = 0;
    getInt(w, &disk);
    // Read as 64 bits and then narrowed, so a sector such as 3000000000 keeps its 32-bit pattern
    // although it exceeds the int32_t range.
    getInt64(sector, &s);
    *da = makeAddr(disk, (int32_t)(uint32_t)s);
  }
  return true;
}

int replicasAt(const uint8_t* inode, int level, bool data)
{
  // Pointers at level 1 lead to data blocks, so they use the data replica count whatever the data
  // argument says; higher ones lead to indirect blocks.
  int r = data || level <= 1 ? inode[inode_off::maxDataReplicas]
                             : inode[inode_off::maxMetadataReplicas];
  // At least 1, since getIndFanout divides by this.
  return r < 1 ? 1 : r;
}

}  // namespace

// Writes a short readable form of rda into text. No length is passed, so text must have room for
// all valid replicas; the callers here give 128 bytes.
void printRepDA(const RepDiskAddr& rda, char* text)
{
  if (rda.isBroken()) {
    std::strcpy(text, "Broken");
    return;
  }
  if (rda.nValidDiskAddrs == 1 && rda.diskAddr[0] == *DiskAddr48::dittoDiskAddrP) {
    std::strcpy(text, "Ditto");
    return;
  }
  if (rda.nValidDiskAddrs == 0) {
    std::strcpy(text, "Null");
    return;
  }
  char* p = text + std::sprintf(text, "Ok N=%d", rda.nValidDiskAddrs);
  for (int i = 0; i < rda.nValidDiskAddrs; i++) {
    const DiskAddr48& da = rda.diskAddr[i];
    if (da == *DiskAddr48::invalidDiskAddrP)
      p += std::sprintf(p, " null");
    else if (da == *DiskAddr48::dittoDiskAddrP)
      p += std::sprintf(p, " ditto");
    else if (da == *DiskAddr48::brokenDiskAddrP)
      p += std::sprintf(p, " broken");
    else
      p += std::sprintf(p, " %s%s%d:%-6d", (da.getFlags() & DA_FLAG_P) ? "P " : "",
                        (da.getFlags() & DA_FLAG_S) ? "S " : "", da.getDiskNum(),
                        (int)da.getSector());
  }
}

// Pointers per array at a level: the inode's own array holds A slots, an
// indirect block's B; data pointers take maxDataReplicas slots each, the
// pointers to indirect blocks maxMetadataReplicas.
int getIndFanout(const StripeGroupDesc& d, const uint8_t* inode, int level)
{
  // Only the top level lives in the inode itself. With 13 slots and 2 replicas the result is 6,
  // and the odd slot stays unused.
  int top = inode[inode_off::statusLevel] >> 3;
  int slots = level == top ? d.diskAddrsPerInode : d.diskAddrsPerIndBlock;
  return slots / replicasAt(inode, level, false);
}

// The replica count that positions a pointer at a level.  The same count as
// the fanout's: positioning the pointers to indirect blocks with the data
// replica count would write another pointer's slot when the two differ.
int getNReplicas(const uint8_t* inode, int level) { return replicasAt(inode, level, false); }

// Finds the slot of the pointer to blockNum at a level. On success *where points to its first
// replica slot, in the inode image or in indBuffer, and in the second case holds good only until
// that buffer is reused. *holder is the address of the indirect block containing the slot, or
// empty when the slot is in the inode. After an error neither may be used.
Errno getBlockAddr(int conn, StripeGroup* sg, uint8_t* inode, long long blockNum, int level,
                   Buffer* indBuffer, RepDiskAddr* holder, uint8_t** where)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int top = inode[inode_off::statusLevel] >> 3;
  *holder = RepDiskAddr();
  *where = nullptr;
  // Level 0 has no pointer array, and the bound on top keeps idx[top + 1] inside its array.
  if (level < 1 || level > top || top > INDIRECTION_INDIRECT_MAX)
    return E_NOENT;
  long long idx[INDIRECTION_INDIRECT_MAX + 2] = {};
  idx[level] = blockNum;
  // idx[l] counts pointers at level l across the whole file. With a fanout of 100 at level 1,
  // block 250 gives idx[1] = 250 and idx[2] = 2.
  for (int l = level + 1; l <= top; l++)
    idx[l] = idx[l - 1] / getIndFanout(d, inode, l - 1);
  idx[top + 1] = 0;
  uint8_t* array = inode + inode_off::diskAddrs;
  int n = d.diskAddrsPerInode;
  long long k = 0;
  for (int l = top; l >= level; l--) {
    int fan = getIndFanout(d, inode, l);
    // Turns the file-wide count into a position in the current array. In that example, with level
    // 2 on top, k is 2 - 0 = 2 in the inode, then 250 - 100 * 2 = 50 in the indirect block.
    k = idx[l] - (long long)fan * idx[l + 1];
    if (l == level)
      break;
    if (k >= fan || k >= n)
      return E_NOENT;
    DiskAddrContainer c;
    c.init(array, DISKADDR48_SIZE, n);
    holder->getFromArray(&c, (int)k, getNReplicas(inode, l));
    // There is no block to descend into, so the wanted slot does not exist; patchAddr skips such
    // blocks.
    if (holder->nValidDiskAddrs < 1 || holder->isBroken() ||
        holder->diskAddr[0] == *DiskAddr48::dittoDiskAddrP)
      return E_NOENT;
    // holder must be filled before this read: from the second indirect block on, the read
    // overwrites the buffer that array points into.
    Errno rc = sg->readRepDA(*holder, d.sectorsPerIndBlock, *indBuffer, 0, nullptr, nullptr);
    if (rc != E_OK) {
      char text[128];
      printRepDA(*holder, text);
      out(conn, "Error reading block %s, err %d\n", text, rc);
      return rc;
    }
    // The slots of an indirect block start at a fixed offset and have their own count, so n must
    // change together with array.
    array = reinterpret_cast<uint8_t*>(indBuffer->getDataAddr()) + INDBLOCK_DISKADDR_OFFSET;
    n = d.diskAddrsPerIndBlock;
  }
  // Counts slots, not pointers: pointer 50 with 2 replicas starts at slot 100.
  long long pos = k * getNReplicas(inode, level);
  if (pos < 0 || pos >= n)
    return E_NOENT;
  *where = array + pos * DISKADDR48_SIZE;
  return E_OK;
}

namespace {

bool parseRange(const char* text, long long* first, long long* last)
{
  // Searching from the second character keeps a leading minus from being taken as the separator,
  // so "3-7" is split and "-5" is not.
  const char* dash = std::strchr(text + 1, '-');
  char a[64];
  size_t n = dash != nullptr ? (size_t)(dash - text) : std::strlen(text);
  if (n >= sizeof a)
    return false;
  std::memcpy(a, text, n);
  a[n] = '\0';
  int64_t f = -1, l;
  getInt64(a, &f);
  l = f;
  if (dash != nullptr)
    getInt64(dash + 1, &l);
  *first = f;
  *last = l;
  return true;
}

void patchAddr(int conn, StripeGroup* sg, int snapId, const char* const a[5], Inode0Table* t)
{
  if (a[0] == nullptr || a[1] == nullptr || a[2] == nullptr || a[3] == nullptr) {
    out(conn, "Missing patch addr parameter.\n");
    DoPatchHelp(conn);
    return;
  }
  const StripeGroupDesc& d = sg->sgDesc;
  int ss = sg->getSectorSize();
  // Both buffers exist before the first goto, so the code at done can delete them on every path.
  Buffer* ib = newBuffer((d.inodeSize + ss - 1) / ss * ss, btInode, 0, nullptr, 0);
  Buffer* bb = newBuffer(d.sectorsPerIndBlock * ss, btIndBlock, 0, nullptr, 0);
  int32_t inodeNum = -1;
  getInt(a[0], &inodeNum);
  RepDiskAddr where;
  uint8_t* p = reinterpret_cast<uint8_t*>(ib->getDataAddr());
  // Declared before the gotos because C++ does not let a jump skip an initialised variable that is
  // still in scope at the label; the inner block takes care of the later ones.
  int top = 0;
  if (ReadInode(conn, sg, inodeNum, snapId, false, ib, &where, t) != E_OK)
    goto done;
  top = p[inode_off::statusLevel] >> 3;
  if (top == 0) {
    out(conn, "Inode has no data blocks\n");
    goto done;
  }
  {
    int32_t level = -1;
    if (is(a[1], "leaf"))
      level = 1;
    else if (is(a[1], "root"))
      level = top;
    else
      getInt(a[1], &level);
    if (level < 1 || level > top) {
      out(conn, "Invalid patch addr level parameter %s, range %d to %d.\n", a[1], 1, top);
      DoPatchHelp(conn);
      goto done;
    }
    long long first = -1, last = -1;
    if (!parseRange(a[2], &first, &last) || first < 0 || last < first) {
      out(conn, "Invalid patch addr block range %lld to %lld.\n", first, last);
      goto done;
    }
    // The product of the fanouts from this level up is the number of pointers the tree can address
    // here. A fanout of 100 at level 1 under 6 in the inode gives 600, so 599 is the last valid
    // block. The loop stops at 2^50 to limit growth.
    long long m = 1;
    for (int l = level; l <= top && m < (1LL << 50); l++)
      m *= getIndFanout(d, p, l);
    if (last >= m) {
      out(conn, "Invalid block range %lld to %lld for inode level %d max %lld\n", first, last,
          level, m - 1);
      goto done;
    }
    DiskAddr48 nda;
    if (!parseNewAddr(a[3], a[4], &nda)) {
      out(conn, "Invalid patch addr parameter \"%s\".\n", a[3]);
      DoPatchHelp(conn);
      goto done;
    }
    for (long long b = first; b <= last; b++) {
      RepDiskAddr holder;
      uint8_t* slot;
      // A missing indirect block or a read error skips only this block; changes already written
      // for earlier blocks stay.
      if (getBlockAddr(conn, sg, p, b, level, bb, &holder, &slot) != E_OK)
        continue;
      DiskAddr48 old;
      std::memcpy(old.bytes, slot, DISKADDR48_SIZE);
      out(conn, "Setting block %lld at level %d from %d:%d to %d:%d\n", b, level, old.getDiskNum(),
          (int)old.getSector(), nda.getDiskNum(), (int)nda.getSector());
      std::memcpy(slot, nda.bytes, DISKADDR48_SIZE);
      // holder tells where the slot lives. With a valid address it is in bb, and that block goes
      // back to the address it was read from; otherwise it is in the inode image, which needs a
      // new checksum before it is written.
      if (holder.nValidDiskAddrs > 0) {
        char text[128];
        printRepDA(holder, text);
        out(conn, "Writing indirect block at %s\n", text);
        Errno rc = sg->writeRepDA(holder, d.sectorsPerIndBlock, *bb, 0);
        if (rc != E_OK)
          out(conn, "Error %d writing indirect block.\n", rc);
      } else {
        out(conn, "Writing pseudo indirect block in inode\n");
        putBE32(p + inode_off::checksum, CalcChecksum(p, d.inodeSize, inode_off::checksum));
        WriteInode(conn, sg, inodeNum, snapId, ib, t);
      }
    }
  }
done:
  delete bb;
  delete ib;
}

void patchData(int conn, StripeGroup* sg, int snapId, const char* const a[5], Inode0Table* t)
{
  if (a[0] == nullptr || a[1] == nullptr || a[2] == nullptr) {
    out(conn, "Missing patch data parameter.\n");
    DoPatchHelp(conn);
    return;
  }
  const StripeGroupDesc& d = sg->sgDesc;
  int ss = sg->getSectorSize();
  Buffer* ib = newBuffer((d.inodeSize + ss - 1) / ss * ss, btInode, 0, nullptr, 0);
  int32_t inodeNum = -1;
  getInt(a[0], &inodeNum);
  RepDiskAddr where;
  if (ReadInode(conn, sg, inodeNum, snapId, false, ib, &where, t) == E_OK) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ib->getDataAddr());
    long long size = (long long)getBE64(p + inode_off::fileSize);
    // The top three bits are a shift from subblock to block size: 8192 << 5 is 262144.
    long long block = (long long)d.subblockSize << (p[inode_off::flagsBlockSize] >> 5);
    int64_t offset = -1, length = 0;
    getInt64(a[1], &offset);
    // The last byte is offset + length - 1. With blocks of 262144, a length of 262144 from offset
    // 0 therefore stays in one block, and one byte more crosses into the next.
    getInt64(a[2], &length);
    if ((p[inode_off::statusLevel] >> 3) == 0)
      out(conn, "Inode has no data blocks\n");
    else if (offset < 0 || offset > size)
      out(conn, "Can't modify offset (%lld) beyond eof (%lld)\n", (long long)offset, size);
    else if (length <= 0 || offset + length > size)
      out(conn, "Invalid patch data size parameter %lld\n", (long long)length);
    else if (offset / block != (offset + length - 1) / block)
      out(conn, "Modifying more than 1 block not implemented yet.\n");
    else
      out(conn, "Patch data not yet supported.\n");
  }
  delete ib;
}

const char* const editHelp =
    "Edit commands:\n  decimal offset new-val  - change word at decimal offset to new decimal "
    "value\n  hex offset new-val      - change word at hex offset to new hex value\n  show         "
    "           - display sector buffer\n  write                   - write out sector buffer\n  "
    "quit                    - leave edit without writing\n";

// One "decimal" or "hex" line: false when it is not one.
bool editWord(int conn, char* buf, int ss, const char* word, const char* offText,
              const char* valText)
{
  // False sends DoEdit on to its other commands and the help text. Once offset and value parse,
  // the result is true even if the offset is refused, since that has its own message.
  bool hex = is(word, "hex");
  if (!hex && !is(word, "decimal"))
    return false;
  if (offText == nullptr || valText == nullptr)
    return false;
  unsigned long long off, val;
  const char* fmt = hex ? "%llx" : "%llu";
  auto skip0x = [hex](const char* s) {
    return hex && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? s + 2 : s;
  };
  long long soff;
  if ((hex ? std::sscanf(skip0x(offText), fmt, &off) : std::sscanf(offText, "%lld", &soff)) != 1)
    return false;
  // A negative offset becomes the largest unsigned number, so the range check below refuses it.
  if (!hex)
    off = soff < 0 ? ~0ULL : (unsigned long long)soff;
  long long sval;
  if ((hex ? std::sscanf(skip0x(valText), fmt, &val) : std::sscanf(valText, "%lld", &sval)) != 1)
    return false;
  // Keeps the two's complement pattern: -1 ends up as 0xFFFFFFFF in the word.
  if (!hex)
    val = (unsigned long long)sval;
  if (off > (unsigned long long)(ss - 4)) {
    out(conn, "Offset %s is outside the sector [0..%d]\n", offText, ss - 4);
    return true;
  }
  // Offsets round down to a word boundary, so 10 changes the word at 8.
  int at = (int)(off / 4 * 4);
  uint32_t old;
  // Words are copied in the machine's own byte order, unlike the big-endian inode fields above.
  std::memcpy(&old, buf + at, 4);
  uint32_t nv = (uint32_t)val;
  std::memcpy(buf + at, &nv, 4);
  out(conn, "Changed %d(0x%08X) to %d(0x%08X) at offset %d(0x%X)\n", (int)old, old, (int)nv, nv,
      (int)off, (unsigned)off);
  return true;
}

}  // namespace

void DoPatchHelp(int conn) { printLines(conn, patchHelp); }

// Absent words in a are null, and the handlers test those they need. The imap tests must keep
// their order: "cluster" and "scatter" take no second word, so they have to be caught before the
// test that demands one.
void DoPatch(int conn, StripeGroup* sg, int snapId, const char* sub, const char* const a[5],
             Inode0Table* t)
{
  if (sub == nullptr || is(sub, "?") || is(sub, "help"))
    DoPatchHelp(conn);
  else if (is(sub, "desc"))
    patchDesc(conn, sg, a[0]);
  else if (is(sub, "inode"))
    patchInode(conn, sg, snapId, a, t);
  else if (is(sub, "imap") && (is(a[0], "cluster") || is(a[0], "scatter")))
    patchMapLayout(conn, sg, true, is(a[0], "cluster"));
  else if (is(sub, "imap") && (a[0] == nullptr || a[1] == nullptr)) {
    out(conn, "Missing patch imap parameter\n");
    DoPatchHelp(conn);
  } else if (is(sub, "imap"))
    patchImapState(conn, sg, a[0], a[1]);
  else if (is(sub, "bmap")) {
    if (is(a[0], "cluster") || is(a[0], "scatter"))
      patchMapLayout(conn, sg, false, is(a[0], "cluster"));
  } else if (is(sub, "addr"))
    patchAddr(conn, sg, snapId, a, t);
  else if (is(sub, "data"))
    patchData(conn, sg, snapId, a, t);
  else {
    out(conn, "Invalid patch option \"%s\".\n", sub);
    DoPatchHelp(conn);
  }
}

void DoEdit(int conn, const DiskAddr48& addr, StripeGroup* sg)
{
  int ss = sg->getSectorSize();
  Buffer* b = newBuffer(ss, btTemp, 0, nullptr, 0);
  char* buf = b->getDataAddr();
  // The loop runs even after a failed read, so the buffer starts as zeros instead of uninitialised
  // memory.
  std::memset(buf, 0, (size_t)ss);
  out(conn, "Contents of sector %d:%d = 0x%X:%X\n", diskOf(addr), (int)addr.getSector(),
      diskOf(addr), addr.getSector());
  Errno rc = readSectors(sg, addr, 1, b);
  if (rc != E_OK)
    out(conn, "RC=%d reading sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
  bool show = true;
  for (;;) {
    if (show)
      DumpMemory(dumpCprintf, &conn, buf, (size_t)ss, 0, DUMP_WORDS);
    show = false;
    char line[257];
    // A nonzero result ends the session, and edits not yet written are dropped.
    if (cgets(line, 256, conn, 0, 0, "Edit> ") != 0)
      break;
    char* w[3] = {nullptr, nullptr, nullptr};
    char* save = nullptr;
    for (int i = 0; i < 3; i++)
      w[i] = strtok_r(i == 0 ? line : nullptr, " \t", &save);
    if (editWord(conn, buf, ss, w[0], w[1], w[2]))
      continue;
    if (is(w[0], "show")) {
      show = true;
    } else if (is(w[0], "write")) {
      // The one place where edits reach the disk; the session ends here even if the write fails.
      if ((rc = writeSectors(sg, addr, 1, b)) != E_OK)
        out(conn, "RC=%d writing sector %d:%d\n", rc, diskOf(addr), (int)addr.getSector());
      break;
    } else if (is(w[0], "quit")) {
      break;
    } else {
      out(conn, "%s", editHelp);
    }
  }
  delete b;
}

}  // namespace dbfs
