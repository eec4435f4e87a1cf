// The fault injector's handler and command loop, its reading, printing and
// writing of inodes and blocks, and its inode-map states.
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/ByteOrder.h"
#include "debug/Dbfs.h"
#include "debug/DebugCommands.h"
#include "debug/Inject.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/FsOpen.h"
#include "fs/meta/Inode.h"
#include "fs/alloc/InodeAllocMap.h"
#include "fs/ll/LLOpenFile.h"
#include "stripe/StripeGroup.h"

using dbfs::out;

namespace inject {

uint8_t* InodeImage::p() const { return reinterpret_cast<uint8_t*>(buf->getDataAddr()); }

InodeImage::~InodeImage() { delete buf; }

namespace {

int inodeSectors(StripeGroup* sg)
{
  int n = sg->sgDesc.inodeSize / sg->getSectorSize();
  return n < 1 ? 1 : n;
}


}  // namespace

Errno readInode(int conn, int inode, StripeGroup* sg, InodeImage* img, bool quiet)
{
  const StripeGroupDesc& d = sg->sgDesc;
  if (img->buf == nullptr)
    img->buf = newBuffer(inodeSectors(sg) * sg->getSectorSize(), btInode, 0, nullptr, 0);
  std::memset(img->p(), 0, (size_t)inodeSectors(sg) * sg->getSectorSize());
  img->read = false;
  img->addr = RepDiskAddr();
  Errno rc = E_OK;
  // A second open of the inode file beside the file system's own would
  // share its cached indirect blocks: the open one serves when there is one.
  LLOpenFile* open = sg->getFsP() != nullptr ? InodeToOpenFile(sg, 0, 0) : nullptr;
  LLOpenFile* own = open != nullptr ? nullptr : new LLOpenFile(sg, nullptr, &rc);
  LLOpenFile* f = open != nullptr ? open : own;
  if (f == nullptr || rc != E_OK) {
    out(conn, "Error accessing inode file\n");
    delete own;
    return E_INVAL;
  }
  if (inode < 0 || inode >= d.nInodes) {
    out(conn, "Inode number out of range\n");
    delete own;
    return E_INVAL;
  }
  if (own != nullptr && (rc = own->open(0, 0, d.inodeSize, *RepDiskAddr::nullRepDA)) != E_OK) {
    out(conn, "Cannot open inode file, rc=%d\n", rc);
    delete own;
    return rc;
  }
  if (inode == 0) {
    rc = sg->readRepDA(d.inode0Addr, d.sectorsPerInode, *img->buf, 0, nullptr, nullptr);
    img->addr = d.inode0Addr;
  } else {
    LLCachedRecAddr rec;
    rc = f->readRecord(inode, img->buf, 0, d.inodeSize, nullptr, nullptr, &rec);
    img->addr = rec.getDiskAddr();
  }
  if (rc != E_OK && !quiet)
    out(conn, "Error %d reading inode %d\n", rc, inode);
  img->read = rc == E_OK;
  delete own;
  return rc;
}

void writeInodeImage(int conn, int inode, StripeGroup* sg, const InodeImage& img)
{
  for (int i = 0; i < img.addr.nValidDiskAddrs; i++) {
    const DiskAddr48& da = img.addr.diskAddr[i];
    Errno rc = dbfs::writeSectors(sg, da, inodeSectors(sg), img.buf);
    if (rc != E_OK)
      out(conn, "RC=%d writing inode %d at sector %d:%d\n", rc, inode, da.getDiskNum(),
          (int)da.getSector());
  }
}

void DumpDiskAddrs(int conn, const uint8_t* slots, int n)
{
  char line[256] = "";
  int items = 0;
  for (int i = 0; i < n; i++) {
    DiskAddr48 da;
    std::memcpy(da.bytes, slots + (size_t)i * DISKADDR48_SIZE, DISKADDR48_SIZE);
    if (da == *DiskAddr48::invalidDiskAddrP)
      continue;
    size_t used = std::strlen(line);
    if (da == *DiskAddr48::brokenDiskAddrP)
      std::snprintf(line + used, sizeof line - used, " %4d: (broken)", i);
    else
      std::snprintf(line + used, sizeof line - used, " %4d: %s%d:%-6d", i,
                    (da.getFlags() & DA_FLAG_P) ? "P " : "", da.getDiskNum(), (int)da.getSector());
    if (++items % 5 == 0) {
      out(conn, "%s\n", line);
      line[0] = '\0';
    }
  }
  if (line[0] != '\0')
    out(conn, "%s\n", line);
}

void prtInode(int conn, const uint8_t* p, StripeGroup* sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  dbfs::printLevelStatus(conn, p);
  dbfs::printFlags(conn, p);
  uint32_t mode = getBE32(p + inode_off::mode);
  if ((mode & 0xF000) == 0x4000)
    out(conn, "  dirMaxHashLevel=%d\n", p[inode_off::dirHashLevel] & 0x1F);
  int code = p[inode_off::flagsBlockSize] >> 5;
  out(conn, "  blocksize code=%d (%d subblocks)\n", code, 1 << code);
  out(conn, "  lastBlockSubblocks=%d\n", p[inode_off::lastBlockSubblocks]);
  out(conn, "  checksum=0x%08X\n", getBE32(p + inode_off::checksum));
  dbfs::printSizesAndTimes(conn, p);
  out(conn, "  owner uid=%d gid=%d mode=0%o\n", (int32_t)getBE32(p + inode_off::uid),
      (int32_t)getBE32(p + inode_off::gid), mode);
  out(conn, "  access acl=%d  default acl=%d\n", (int32_t)getBE32(p + inode_off::extendedAcl),
      (int32_t)getBE32(p + inode_off::defaultAcl));
  out(conn, "  dataRate=%d\n", (int32_t)getBE32(p + inode_off::dataRate));
  out(conn, "  nlink=%d\n", getBE16(p + inode_off::nlink));
  out(conn, "  objectVersion=%lld generation=%d\n",
      (long long)getBE64(p + inode_off::objectVersion), (int32_t)getBE32(p + inode_off::generation));
  if ((mode & 0xF000) == 0x6000 || (mode & 0xF000) == 0x2000) {
    uint32_t dev = getBE32(p + inode_off::diskAddrs);
    out(conn, "  device major=%d, minor=%d\n", (int)(dev >> 16), (int)(dev & 0xFFFF));
  }
  if ((p[inode_off::statusLevel] >> 3) >= 1) {
    out(conn, "  Disk pointers:\n");
    DumpDiskAddrs(conn, p + inode_off::diskAddrs, d.diskAddrsPerInode);
  }
}

void prtIndirect(int conn, const RepDiskAddr& addr, StripeGroup* sg, const uint8_t* b)
{
  DiskAddr48 first = addr.nValidDiskAddrs > 0 ? addr.diskAddr[0] : DiskAddr48();
  out(conn, "Indirect block starting in sector %d:%d:\n", first.getDiskNum(),
      (int)first.getSector());
  out(conn, "  generation=%d blockNum=%lld inodeNum=%d\n", (int32_t)getBE32(b + 4),
      (long long)getBE64(b + 8), (int32_t)getBE32(b + 16));
  out(conn, "  checksum=0x%X\n", getBE32(b + 20));
  out(conn, "  Data pointers:\n");
  DumpDiskAddrs(conn, b + INDBLOCK_DISKADDR_OFFSET, sg->sgDesc.diskAddrsPerIndBlock);
}

void prtBlock(int conn, const uint8_t* block, int offset, int length)
{
  int start = offset / 4 * 4;
  int end = offset + length;
  int n = (end - start + 15) / 16 * 16;
  char prev[128] = "";
  bool skipping = false;
  for (int at = start; at < start + n; at += 16) {
    const uint8_t* q = block + at;
    char text[17];
    for (int i = 0; i < 16; i++)
      text[i] = std::isalnum(q[i]) || std::ispunct(q[i]) ? (char)q[i] : '.';
    text[16] = '\0';
    uint32_t w[4];
    std::memcpy(w, q, sizeof w);
    char line[128];
    std::snprintf(line, sizeof line, "%08X %08X %08X %08X  *%s*\n", w[0], w[1], w[2], w[3], text);
    if (std::strcmp(line, prev) == 0) {
      if (!skipping)
        out(conn, " ...\n");
      skipping = true;
      continue;
    }
    skipping = false;
    std::strcpy(prev, line);
    out(conn, "%s", line);
  }
}

Errno imapState(StripeGroup* sg, int inode, int* state)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr || fs->inodeAllocMapP == nullptr)
    return E_NODEV;
  FatBit v = InvalidFatBit;
  Errno rc = fs->inodeAllocMapP->queryInode(inode, &v);
  *state = (int)v;
  return rc;
}

// The position comes from the map's own layout, scattered or clustered.
Errno setImapState(StripeGroup* sg, int inode, int state)
{
  FileSystem* fs = sg->getFsP();
  if (fs == nullptr || fs->inodeAllocMapP == nullptr)
    return E_NODEV;
  SGInodeMap* m = fs->inodeAllocMapP;
  if (inode < 0 || state < 0 || state > 3)
    return E_INVAL;
  IMapPos pos = SGInodeMap::inode2IAllocSeg(m->layout(), inode);
  if (pos.s < 0 || pos.s >= m->nSegmentsPerIRegion || pos.r < 0 || pos.r >= m->nRegions)
    return E_INVAL;
  m->mapMutex.acquire();
  InodeAllocSegment* seg = m->segment(pos.r, pos.s);
  Errno rc = seg->accessIAlloc(LkObj::xw, 0, 1);
  if (rc == E_OK) {
    FatBit old;
    if (pos.b >= m->activeInodesPerSegment) {
      rc = E_INVAL;
    } else {
      seg->mapP->setToValue(pos.b, (FatBit)state, &old);
      seg->modified = true;
    }
    seg->unlock(LkObj::xw);
  }
  m->mapMutex.release();
  return rc;
}

void DoInode(int conn, int inode, StripeGroup* sg, bool showMapState)
{
  InodeImage img;
  Errno rc = readInode(conn, inode, sg, &img, true);
  if (rc != E_OK) {
    if (inode == 0)
      out(conn, "Error %d reading inode 0\n", rc);
    else
      out(conn, "Error %d reading inode %d\n", rc, inode);
    return;
  }
  int perBlock = sg->sgDesc.inodesPerBlock > 0 ? sg->sgDesc.inodesPerBlock : 1;
  if (inode == 0)
    out(conn, "Inode 0:\n");
  else
    out(conn, "Inode %d (index %d in block %d):\n", inode, inode % perBlock, inode / perBlock);
  out(conn, "  Inode address:");
  for (int i = 0; i < img.addr.nValidDiskAddrs; i++)
    out(conn, " %d:%d", img.addr.diskAddr[i].getDiskNum(), (int)img.addr.diskAddr[i].getSector());
  out(conn, "\n");
  prtInode(conn, img.p(), sg);
  if (!showMapState)
    return;
  static const char* const names[] = {"InodeUsed", "ToBeDeleted", "BeingCreated", "InodeFree"};
  int state = -1;
  if ((rc = imapState(sg, inode, &state)) != E_OK || state < 0 || state > 3)
    out(conn, "Error %d reading inode status\n", rc != E_OK ? rc : E_INVAL);
  else
    out(conn, "Inode status: %s\n", names[state]);
}

bool prompt(int conn, const char* text, char* line)
{
  if (cgets(line, MaxLine, conn, 0, 0, "%s", text) != 0)
    return false;
  if (char* nl = std::strchr(line, '\n'))
    *nl = '\0';
  return true;
}

namespace {

const char* const helpLines[] = {
    "metadata inode# fb [+|-]#|fs [+|-]#|sb [+|-]#|cksm|indlvl|gen # ",
    " - change metadata information",
    "blockAddr inode# [data|ind block# disk#:sector#]",
    " - change data or indirect block address to address given",
    "log [inode#] ",
    " - invalidate a log file",
    "directory inode# [parent inode#|entry inode# gen #|...] ",
    " - change the directory information",
    "data inode# [offset|blk#:sub#] len [pattern]",
    " - change the value of the data",
    "imap  ",
    " - enter inode map manipulation menu",
    "help or ? ",
    " - display help message ",
    "quit or q ",
    " - exit program",
    "",
    "All numbers may be entered in hex by prefixing with '0x'",
};

void DoHelp(int conn) { dbfs::printLines(conn, helpLines); }

// A word of the line: cut at blanks and tabs, *p moved past it; null at
// the end of the line.
char* nextWord(char** p)
{
  *p += std::strspn(*p, " \t");
  if (**p == '\0')
    return nullptr;
  char* w = *p;
  *p += std::strcspn(*p, " \t");
  if (**p != '\0')
    *(*p)++ = '\0';
  return w;
}

bool is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// One command line; false when the loop ends.  *interactive becomes true
// when the line named no sub-command.
bool runLine(int conn, StripeGroup* sg, char* line, int32_t* inode, bool* interactive)
{
  char* p = line;
  char* cmd = nextWord(&p);
  if (cmd == nullptr)
    return true;
  if (is(cmd, "quit") || is(cmd, "q"))
    return false;
  bool needsInode = !is(cmd, "log") && !is(cmd, "imap");
  bool known = is(cmd, "metadata") || is(cmd, "blockAddr") || is(cmd, "data") ||
               is(cmd, "directory") || is(cmd, "dir") || !needsInode;
  if (!known) {
    DoHelp(conn);
    return true;
  }
  char* num = nextWord(&p);
  if (num != nullptr)
    dbfs::getInt(num, inode);
  if (num == nullptr && needsInode) {
    DoHelp(conn);
    return true;
  }
  char* word = nextWord(&p);
  const char* rest = p;
  if (word == nullptr) {
    *interactive = true;
    if (is(cmd, "metadata") || is(cmd, "blockAddr") || is(cmd, "data"))
      DoInode(conn, *inode, sg, false);
  }
  if (is(cmd, "metadata"))
    DoMetadata(conn, *inode, sg, word, rest);
  else if (is(cmd, "blockAddr"))
    DoAddr(conn, *inode, sg, word, rest);
  else if (is(cmd, "data"))
    DoData(conn, sg, *inode, word, rest);
  else if (is(cmd, "imap"))
    DoIMap(conn, sg);
  else if (is(cmd, "log"))
    out(conn, "Changes to log files not yet implemented\n");
  else
    out(conn, "Changes to directories not yet implemented\n");
  return true;
}

void doInject(int conn, StripeGroup* sg, int argc, char** argv)
{
  char line[MaxLine + 1];
  int32_t inode = 0;
  bool interactive = argc == 0;
  if (argc > 0) {
    line[0] = '\0';
    for (int i = 0; i < argc; i++) {
      if (i > 0)
        std::strncat(line, " ", MaxLine - std::strlen(line));
      std::strncat(line, argv[i], MaxLine - std::strlen(line));
    }
    if (char* nl = std::strchr(line, '\n'))
      *nl = '\0';
    if (!runLine(conn, sg, line, &inode, &interactive))
      return;
  }
  while (interactive && prompt(conn, "Enter command.  Type ? for help.\n", line) &&
         runLine(conn, sg, line, &inode, &interactive)) {
  }
}

}  // namespace

}  // namespace inject

Errno runInfect(int conn, StripeGroup* sg, int argc, char** argv)
{
  if (dbfs::noDevice(conn, sg, argc, argv))
    return E_NODEV;
  // The command service hands over a file system whose disks and
  // descriptor are not read unless it is open here; the injector then
  // opens it as the debugger does, without a log or maps.
  if (sg->getFsP() == nullptr) {
    Errno rc = KVLOpenFS(sg, OpenForDebug, 0, conn);
    if (rc != E_OK)
      return rc;
  }
  inject::doInject(conn, sg, argc - 2, argv + 2);
  return E_OK;
}
