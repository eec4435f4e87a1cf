// The fault injector's sub-menus: inode fields, block addresses, file data
// and inode-map states.  Each keeps its changes in memory until "commit";
// an image that could not be read is never written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "debug/Dbfs.h"
#include "debug/Inject.h"
#include "fs/meta/Inode.h"
#include "stripe/StripeGroup.h"

using dbfs::out;

namespace inject {

namespace {

bool is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Splits a line into its first word and the rest (both may be null).
void splitWord(char* line, char** word, char** rest)
{
  char* p = line + std::strspn(line, " \t");
  *word = *p != '\0' ? p : nullptr;
  p += std::strcspn(p, " \t");
  if (*p != '\0')
    *p++ = '\0';
  p += std::strspn(p, " \t");
  *rest = *p != '\0' ? p : nullptr;
}

// The sub-menu's first command from the command line, then one per line
// after the prompt, until handle returns false or the connection fails.
template <typename Handle>
void menu(int conn, const char* promptText, const char* word, const char* rest, Handle handle)
{
  char first[MaxLine + 1];
  std::snprintf(first, sizeof first, "%s%s%s", word != nullptr ? word : "",
                rest != nullptr && rest[0] != '\0' ? " " : "", rest != nullptr ? rest : "");
  char* w;
  char* r;
  splitWord(first, &w, &r);
  if (!handle(w, r))
    return;
  char line[MaxLine + 1];
  while (prompt(conn, promptText, line)) {
    splitWord(line, &w, &r);
    if (!handle(w, r))
      return;
  }
}

bool refuseUnread(int conn, const InodeImage& img, int inode)
{
  if (img.read)
    return false;
  out(conn, "Inode %d could not be read; nothing is written.\n", inode);
  return true;
}

const char* const metaUsage =
    "\nMetadata commands:\n fb [+|-]newValue              - change number of full blocks\n fs "
    "[+|-]newValue              - change file size\n sb [+|-]newValue              - change "
    "number of last block subblocks\n cksm                          - create an invalid "
    "checksum\n indlvl Direct|Indirect|Inode  - change indirection level\n gen newValue          "
    "        - change the inode generation\n link newValue                 - change the inode "
    "nlink\n show                          - display the inode\n commit                        - "
    "write changes to disk\n quit or q                     - done changing metadata "
    "information\n";

const char* levelName(int l)
{
  static const char* const names[] = {"Inode", "Direct", "Indirect"};
  static char text[16];
  if (l >= 0 && l <= 2)
    return names[l];
  std::snprintf(text, sizeof text, "%d", l);
  return text;
}

// "+n" adds, "-n" takes away, a plain number replaces; false when the
// value is no number.
bool newValue(const char* value, long long old, long long* nv)
{
  long long x;
  char tail;
  if (value == nullptr || std::sscanf(value[0] == '+' ? value + 1 : value, "%lld%c", &x, &tail) != 1)
    return false;
  *nv = value[0] == '+' || value[0] == '-' ? old + x : x;
  return true;
}

struct MetaField {
  const char* word;
  int off, bytes;
  const char* message;
};
const MetaField metaFields[] = {
    {"fb", inode_off::nFullBlocks, 8, "Changing number of full blocks from %lld to %lld\n"},
    {"fs", inode_off::fileSize, 8, "Changing number of file side from %lld to %lld\n"},
    {"sb", inode_off::lastBlockSubblocks, 1,
     "Changing number of last block subblocks from %lld to %lld\n"},
    {"gen", inode_off::generation, 4, "Changing generation from %lld to %lld\n"},
    {"link", inode_off::nlink, 2, "Changing nlink from %lld to %lld\n"},
};

long long readField(const uint8_t* p, const MetaField& f)
{
  return f.bytes == 8 ? (long long)getBE64(p + f.off)
         : f.bytes == 4 ? (long long)(int32_t)getBE32(p + f.off)
         : f.bytes == 2 ? (long long)getBE16(p + f.off)
                        : (long long)p[f.off];
}

bool storeField(int conn, uint8_t* p, const MetaField& f, long long v)
{
  long long lo = f.bytes >= 8 ? 0 : -(1LL << (8 * f.bytes - 1));
  long long hi = f.bytes >= 8 ? 0 : (1LL << (8 * f.bytes)) - 1;
  if (f.bytes < 8 && (v < lo || v > hi)) {
    out(conn, "Value %lld does not fit the field \"%s\"\n", v, f.word);
    return false;
  }
  if (f.bytes == 8)
    putBE64(p + f.off, (uint64_t)v);
  else if (f.bytes == 4)
    putBE32(p + f.off, (uint32_t)v);
  else if (f.bytes == 2)
    putBE16(p + f.off, (uint16_t)v);
  else
    p[f.off] = (uint8_t)v;
  return true;
}

}  // namespace

void DoMetadata(int conn, int inode, StripeGroup* sg, const char* word, const char* rest)
{
  InodeImage img;
  readInode(conn, inode, sg, &img, false);
  bool cksmUsed = false;
  uint8_t* p = img.p();
  menu(conn, "Metadata> ", word, rest, [&](const char* w, const char* v) {
    if (is(w, "quit") || is(w, "q"))
      return false;
    if (is(w, "show")) {
      prtInode(conn, p, sg);
      return true;
    }
    if (is(w, "commit")) {
      if (refuseUnread(conn, img, inode))
        return true;
      if (!cksmUsed)
        putBE32(p + inode_off::checksum, NoChecksum);
      prtInode(conn, p, sg);
      writeInodeImage(conn, inode, sg, img);
      return true;
    }
    if (is(w, "cksm")) {
      uint32_t old = getBE32(p + inode_off::checksum);
      putBE32(p + inode_off::checksum, old << 1);
      cksmUsed = true;
      out(conn, "Changing checksum from 0x%X to 0x%X\n", old, old << 1);
      return true;
    }
    if (is(w, "indlv") || is(w, "indlvl")) {
      int l = is(v, "Direct") ? 1 : is(v, "Indirect") ? 2 : is(v, "Inode") ? 0 : -1;
      if (l < 0) {
        out(conn, "%s", metaUsage);
        return true;
      }
      int old = p[inode_off::statusLevel] >> 3;
      out(conn, "Changing indirection level from %s to %s\n", levelName(old), levelName(l));
      p[inode_off::statusLevel] = (uint8_t)((p[inode_off::statusLevel] & 7) | l << 3);
      return true;
    }
    for (const MetaField& f : metaFields) {
      if (!is(w, f.word))
        continue;
      long long old = readField(p, f), nv;
      if (!newValue(v, old, &nv)) {
        out(conn, "%s", metaUsage);
        return true;
      }
      if (storeField(conn, p, f, nv))
        out(conn, f.message, old, nv);
      return true;
    }
    out(conn, "%s", metaUsage);
    return true;
  });
}

// ---- block addresses

namespace {

const char* const addrUsage = "Address Commands: \n  data|ind block#-block# disk#:sector#|null|broken\n";

struct AddrLine {
  long long first = 0, last = 0;
  DiskAddr48 da;
  bool range = false;
};

bool isNumber(const char* s, long long* v)
{
  char tail;
  return s != nullptr && std::sscanf(s, "%lld%c", v, &tail) == 1;
}

// The blocks and the address of one line after its word; false (with the
// message printed) when the address is not one of the forms.
bool parseAddrLine(int conn, const char* text, AddrLine* a, bool* empty)
{
  char buf[MaxLine + 1];
  std::snprintf(buf, sizeof buf, "%s", text != nullptr ? text : "");
  char* p = buf + std::strspn(buf, " \t");
  char* firstText = p;
  p += std::strcspn(p, " \t-");
  bool range = *p == '-';
  if (*p != '\0')
    *p++ = '\0';
  p += std::strspn(p, " \t");
  char* second = p;
  p += std::strcspn(p, " \t");
  if (*p != '\0')
    *p++ = '\0';
  *empty = firstText[0] == '\0' || second[0] == '\0';
  if (*empty)
    return false;
  int64_t first = 0;
  dbfs::getInt64(firstText, &first);
  a->first = a->last = first;
  a->range = range;
  char* addrText = second;
  if (range) {
    if (!isNumber(second, &a->last)) {
      out(conn, "invalid address value: %s\n", second);
      return false;
    }
    p += std::strspn(p, " \t");
    addrText = p;
  }
  if (is(addrText, "null")) {
    a->da = *DiskAddr48::invalidDiskAddrP;
    return true;
  }
  if (is(addrText, "broken")) {
    a->da = *DiskAddr48::brokenDiskAddrP;
    return true;
  }
  long long disk, sector;
  char tail;
  bool ok = range ? std::sscanf(addrText, "%lld:%lld%c", &disk, &sector, &tail) == 2
                  : isNumber(addrText, &disk) && std::sscanf(p, "%lld%c", &sector, &tail) == 1;
  if (!ok) {
    out(conn, "invalid address value: %s\n", addrText);
    return false;
  }
  a->da = dbfs::makeAddr((int32_t)disk, (int32_t)sector);
  return true;
}

// The state of one address sub-menu.
struct AddrMenu {
  int conn, inode;
  StripeGroup* sg;
  InodeImage img;
  bool indirect = false;       // working on an indirect block
  bool indRead = false;
  RepDiskAddr indAddr;
  Buffer* indBuf = nullptr;
  ~AddrMenu() { delete indBuf; }

  int r() const { int v = img.p()[inode_off::maxDataReplicas]; return v < 1 ? 1 : v; }
  int m() const { int v = img.p()[inode_off::maxMetadataReplicas]; return v < 1 ? 1 : v; }

  void showInode() { prtInode(conn, img.p(), sg); }

  // Loads the indirect block that holds data block `first` of a level-2
  // inode; its entry position within the block comes back.
  bool loadIndirect(long long first, long long* pos)
  {
    const StripeGroupDesc& d = sg->sgDesc;
    long long perBlock = d.diskAddrsPerIndBlock / r();
    long long entry = first / perBlock;
    if ((entry + 1) * m() > d.diskAddrsPerInode) {
      out(conn, "Blocknumber too large\n");
      showInode();
      return false;
    }
    DiskAddrContainer c;
    c.init(img.p() + inode_off::diskAddrs, DISKADDR48_SIZE, d.diskAddrsPerInode);
    indAddr = RepDiskAddr();
    indAddr.getFromArray(&c, (int)entry, m());
    if (indBuf == nullptr)
      indBuf = newBuffer(d.sectorsPerIndBlock * sg->getSectorSize(), btIndBlock, 0, nullptr, 0);
    std::memset(indBuf->getDataAddr(), 0, (size_t)d.sectorsPerIndBlock * sg->getSectorSize());
    indirect = true;
    indRead = false;
    if (indAddr.isALLOC()) {
      Errno rc = dbfs::readSectors(sg, indAddr.diskAddr[0], d.sectorsPerIndBlock, indBuf);
      if (rc != E_OK)
        out(conn, "RC=%d reading sector %d:%d\n", rc, indAddr.diskAddr[0].getDiskNum(),
            (int)indAddr.diskAddr[0].getSector());
      indRead = rc == E_OK;
    }
    *pos = first % perBlock;
    return true;
  }

  void change(bool data, const AddrLine& a)
  {
    const StripeGroupDesc& d = sg->sgDesc;
    int level = img.p()[inode_off::statusLevel] >> 3;
    if (a.last < a.first) {
      out(conn, "Bad block number range specified\n%s", addrUsage);
      return;
    }
    uint8_t* array = img.p() + inode_off::diskAddrs;
    int slots = d.diskAddrsPerInode;
    int per = data ? r() : m();      // pointers to indirect blocks take m slots
    long long pos = a.first;
    if (data && level == 0) {
      out(conn, "No data pointers in the inode, indirection is Inode\n");
      showInode();
      return;
    }
    if (!data && level != 2) {
      out(conn, "Inode indirection level is not indirect\n%s", addrUsage);
      return;
    }
    if (data && level == 2) {
      if (!loadIndirect(a.first, &pos))
        return;
      array = reinterpret_cast<uint8_t*>(indBuf->getDataAddr()) + INDBLOCK_DISKADDR_OFFSET;
      slots = d.diskAddrsPerIndBlock;
    } else if (data && level != 1) {
      out(conn, "Blocknumber too large\n");
      showInode();
      return;
    }
    long long lastPos = pos + (a.last - a.first);
    if (pos < 0 || (lastPos + 1) * per > slots) {
      out(conn, data && level == 1 ? "bad block number\n" : "Blocknumber too large\n");
      showInode();
      return;
    }
    int c = a.range ? img.p()[inode_off::currentDataReplicas] : 1;
    c = c < 1 ? 1 : c > per ? per : c;
    for (long long e = pos; e <= lastPos; e++)
      for (int j = 0; j < c; j++)
        std::memcpy(array + (e * per + j) * DISKADDR48_SIZE, a.da.bytes, DISKADDR48_SIZE);
  }

  void show()
  {
    if (!indirect)
      showInode();
    else if (indAddr.isALLOC())
      prtIndirect(conn, indAddr, sg, reinterpret_cast<uint8_t*>(indBuf->getDataAddr()));
    else
      out(conn, "Invalid indirect block Address\n");
  }

  void commit()
  {
    if (refuseUnread(conn, img, inode))
      return;
    if (!indirect) {
      showInode();
      writeInodeImage(conn, inode, sg, img);
      return;
    }
    indirect = false;
    if (!indAddr.isALLOC()) {
      out(conn, "Invalid indirect block Address\n");
      showInode();
      return;
    }
    if (!indRead) {
      out(conn, "The indirect block could not be read; nothing is written.\n");
      return;
    }
    prtIndirect(conn, indAddr, sg, reinterpret_cast<uint8_t*>(indBuf->getDataAddr()));
    Errno rc = sg->writeRepDA(indAddr, sg->sgDesc.sectorsPerIndBlock, *indBuf, 0);
    if (rc != E_OK)
      out(conn, "RC=%d writing sector %d:%d\n", rc, indAddr.diskAddr[0].getDiskNum(),
          (int)indAddr.diskAddr[0].getSector());
  }
};

}  // namespace

void DoAddr(int conn, int inode, StripeGroup* sg, const char* word, const char* rest)
{
  AddrMenu a;
  a.conn = conn;
  a.inode = inode;
  a.sg = sg;
  readInode(conn, inode, sg, &a.img, false);
  menu(conn, "Addr> ", word, rest, [&](const char* w, const char* v) {
    if (w == nullptr) {
      out(conn, "%s", addrUsage);
    } else if (is(w, "quit") || is(w, "q")) {
      return false;
    } else if (is(w, "show")) {
      a.show();
    } else if (is(w, "commit")) {
      a.commit();
    } else if (is(w, "data") || is(w, "ind")) {
      AddrLine line;
      bool empty = false;
      if (parseAddrLine(conn, v, &line, &empty))
        a.change(is(w, "data"), line);
    } else {
      out(conn, "%s", addrUsage);
    }
    return true;
  });
}

// ---- file data

namespace {

const char* const dataUsage =
    "Data Commands:\n  offset length [pattern]           - change data to pattern or 0's\n  "
    "block#:subblock# length [pattern] - change data to pattern or 0's\n  show                  "
    "            - display block contents\n  commit                            - write changed "
    "data\n  quit or q                         - done changing data\n";

struct DataMenu {
  int conn, inode;
  StripeGroup* sg;
  InodeImage img;
  Buffer* block = nullptr;
  bool pending = false;
  DiskAddr48 da;
  int inBlock = 0, length = 0;
  ~DataMenu() { delete block; }

  int blockBytes() const
  {
    return sg->sgDesc.subblockSize << (img.p()[inode_off::flagsBlockSize] >> 5);
  }
  int blockSectors() const { return blockBytes() / sg->getSectorSize(); }

  // The address of a block of the file; false with the message printed.
  bool blockAddr(long long b, DiskAddr48* out48)
  {
    const StripeGroupDesc& d = sg->sgDesc;
    const uint8_t* p = img.p();
    int level = p[inode_off::statusLevel] >> 3;
    int r = p[inode_off::maxDataReplicas] < 1 ? 1 : p[inode_off::maxDataReplicas];
    int m = p[inode_off::maxMetadataReplicas] < 1 ? 1 : p[inode_off::maxMetadataReplicas];
    const uint8_t* slots = p + inode_off::diskAddrs;
    if (level == 1) {
      if (b < 0 || b >= d.diskAddrsPerInode / r) {
        out(conn, "bad block number\n");
        prtInode(conn, p, sg);
        return false;
      }
      std::memcpy(out48->bytes, slots + b * r * DISKADDR48_SIZE, DISKADDR48_SIZE);
      return true;
    }
    if (level != 2) {
      out(conn, "Indirection Inode not supported yet\n%s", dataUsage);
      return false;
    }
    long long f = d.diskAddrsPerIndBlock / r;
    long long slot = b / f * m;
    if (b < 0 || slot + m > d.diskAddrsPerInode) {
      out(conn, "bad block number\n");
      prtInode(conn, p, sg);
      return false;
    }
    DiskAddr48 ind;
    std::memcpy(ind.bytes, slots + slot * DISKADDR48_SIZE, DISKADDR48_SIZE);
    Buffer* ib = newBuffer(d.sectorsPerIndBlock * sg->getSectorSize(), btIndBlock, 0, nullptr, 0);
    Errno rc = dbfs::readSectors(sg, ind, d.sectorsPerIndBlock, ib);
    if (rc != E_OK)
      out(conn, "RC=%d reading sector %d:%d\n", rc, ind.getDiskNum(), (int)ind.getSector());
    else
      std::memcpy(out48->bytes,
                  ib->getDataAddr() + INDBLOCK_DISKADDR_OFFSET + (b % f) * r * DISKADDR48_SIZE,
                  DISKADDR48_SIZE);
    delete ib;
    return rc == E_OK;
  }

  // A change command; the pending change is replaced when it succeeds and
  // dropped when it fails.
  void change(const char* first, const char* rest)
  {
    pending = false;
    char buf[MaxLine + 1];
    std::snprintf(buf, sizeof buf, "%s", rest != nullptr ? rest : "");
    char* save = nullptr;
    char* lenText = strtok_r(buf, " \t", &save);
    char* pattern = strtok_r(nullptr, " \t", &save);
    long long len = 0, blk = 0, sub = 0, fileOff;
    char tail;
    if (lenText == nullptr || std::sscanf(lenText, "%lld%c", &len, &tail) != 1 || len <= 0) {
      out(conn, "%s", dataUsage);
      return;
    }
    int bs = blockBytes();
    const char* what = pattern != nullptr ? pattern : "0's";
    if (std::strchr(first, ':') != nullptr) {
      if (std::sscanf(first, "%lld:%lld%c", &blk, &sub, &tail) != 2 || blk < 0 || sub < 0) {
        out(conn, "%s", dataUsage);
        return;
      }
      inBlock = (int)(sub * sg->sgDesc.subblockSize);
      fileOff = blk * bs + inBlock;
      out(conn, "Changing data in block %d at offset %d to %s for %d bytes\n", (int)blk, inBlock,
          what, (int)len);
    } else {
      if (std::sscanf(first, "%lld%c", &fileOff, &tail) != 1 || fileOff < 0) {
        out(conn, "%s", dataUsage);
        return;
      }
      blk = fileOff / bs;
      inBlock = (int)(fileOff % bs);
      sub = inBlock / sg->sgDesc.subblockSize;
      out(conn, "Changing data at %d to %s for %d bytes\n", (int)fileOff, what, (int)len);
    }
    if (fileOff > (long long)getBE64(img.p() + inode_off::fileSize)) {
      out(conn, "Trying to modify beyond eof\n");
      prtInode(conn, img.p(), sg);
      return;
    }
    out(conn, "block %d:%d, len %d\n", (int)blk, (int)sub, (int)len);
    if (!blockAddr(blk, &da))
      return;
    if (inBlock + len > bs) {
      out(conn, "Spanning blocks not implemented yet.\n%s", dataUsage);
      return;
    }
    if (da == *DiskAddr48::invalidDiskAddrP) {
      out(conn, "Unable to write to a hole in the file\n");
      prtInode(conn, img.p(), sg);
      return;
    }
    if (block == nullptr)
      block = newBuffer(bs, btData, 0, nullptr, 0);
    Errno rc = dbfs::readSectors(sg, da, blockSectors(), block);
    if (rc != E_OK) {
      out(conn, "RC=%d reading sector %d:%d\n", rc, da.getDiskNum(), (int)da.getSector());
      return;
    }
    char* q = block->getDataAddr() + inBlock;
    size_t plen = pattern != nullptr ? std::strlen(pattern) : 0;
    for (long long i = 0; i < len; i++)
      q[i] = plen > 0 ? pattern[i % plen] : '\0';
    length = (int)len;
    pending = true;
  }

  bool havePending()
  {
    if (pending)
      return true;
    out(conn, "No offset specified yet.\n%s", dataUsage);
    return false;
  }

  void commit()
  {
    if (!havePending())
      return;
    if (length >= blockBytes()) {
      out(conn, "Spanning blocks not implemented yet.\n%s", dataUsage);
      return;
    }
    Errno rc = dbfs::writeSectors(sg, da, blockSectors(), block);
    if (rc != E_OK)
      out(conn, "RC=%d writing sector %d:%d\n", rc, da.getDiskNum(), (int)da.getSector());
  }
};

}  // namespace

void DoData(int conn, StripeGroup* sg, int inode, const char* word, const char* rest)
{
  DataMenu dm;
  dm.conn = conn;
  dm.inode = inode;
  dm.sg = sg;
  readInode(conn, inode, sg, &dm.img, false);
  menu(conn, "Data> ", word, rest, [&](const char* w, const char* v) {
    if (w == nullptr) {
      out(conn, "%s", dataUsage);
    } else if (is(w, "quit") || is(w, "q")) {
      return false;
    } else if (is(w, "show")) {
      if (dm.havePending())
        prtBlock(conn, reinterpret_cast<uint8_t*>(dm.block->getDataAddr()), dm.inBlock,
                 dm.length);
    } else if (is(w, "commit")) {
      dm.commit();
    } else if (refuseUnread(conn, dm.img, inode)) {
      dm.pending = false;
    } else {
      dm.change(w, v);
    }
    return true;
  });
}

// ---- inode-map states

void DoIMap(int conn, StripeGroup* sg)
{
  const char* usage =
      "Inode Map Commands \n  show inode#| set inode# new_value: 0 InodeUsed\n                  "
      "                   1 ToBeDeleted\n                                     2 BeingCreated\n  "
      "                                   3 InodeFree\n";
  out(conn, "%s", usage);
  char line[MaxLine + 1];
  while (prompt(conn, "Inode Map> ", line)) {
    char* save = nullptr;
    char* w = strtok_r(line, " \t", &save);
    char* num = strtok_r(nullptr, " \t", &save);
    char* val = strtok_r(nullptr, " \t", &save);
    if (is(w, "quit") || is(w, "q"))
      return;
    int32_t inode = -1;
    dbfs::getInt(num, &inode);
    long long v = -1;
    char tail;
    if (is(w, "show") && num != nullptr) {
      DoInode(conn, inode, sg, true);
      continue;
    }
    if (is(w, "set") && num != nullptr && val != nullptr &&
        std::sscanf(val, "%lld%c", &v, &tail) == 1) {
      Errno rc = v < 0 || v > 3 ? E_INVAL : setImapState(sg, inode, (int)v);
      if (rc == E_NODEV)
        out(conn, "Inode map is not allocated\n");
      else if (rc != E_OK)
        out(conn, "Error %d setting inode status\n", rc);
      else
        DoInode(conn, inode, sg, true);
      continue;
    }
    out(conn, "%s", usage);
  }
}

}  // namespace inject
