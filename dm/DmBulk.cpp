// The bulk status queries: a file-system scan over the inode file and a
// directory scan over entries the module read, each filling the caller's
// buffer with a chain of status records (dm/DmQueryFormat.h) built from the
// inodes as stored on disk, without opening or locking the files.
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "dm/Dm.h"
#include "dm/DmQueryFormat.h"
#include "dm/dmEvent.h"
#include "fs/ll/BlockValidate.h"
#include "fs/ll/LLOpenFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/Inode.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// Fills a caller's buffer with chained status records for many files, read from stored inodes.
// KVLdmGetBulk walks the inode file block by block through scanBlock, and KVLdmGetDirAttrs walks a
// list of directory entries; both pass the files they list to addRecord. That asks the RecordChain
// for room, lets dmGetFileMetadataForBulk build the record there and appends it if it fitted.
// *locp carries the position from one call to the next, so it must not move past a file whose
// record was not delivered. The chain has to be ended before the buffer goes back.
const char OPAQUE1[8] = {'_', 'Z', 'E', 'L', 'T', 'Q', 'A', '1'};
const char OPAQUE2[8] = {'_', 'Z', 'E', 'L', 'T', 'Q', 'A', '2'};

void put32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Files without links are left out even though their inode is still in use, as are the reserved
// files.
bool isListedFile(const StripeGroup* sg, int64_t inode, const Inode& in)
{
  return in.status() == USERFILE && !dmIsReservedFile(sg, inode) && in.nlink() != 0;
}

// A directory's size: its subblocks shared out over its metadata replicas.
int64_t dirSize(const StripeGroup* sg, const Inode& in)
{
  int64_t per = FileBlockSizes[in.fblockSize()];
  int64_t s = in.nFullBlocks() * per;
  if (in.lastBlockSubblocks() != 0 && in.lastBlockSubblocks() != per)
    s += (int64_t)in.lastBlockSubblocks() * in.currentDataReplicas();
  // A replica count of 0 is taken as 1, which keeps the division defined. The quotient is rounded
  // up: 33 subblocks over 2 replicas give 17.
  int64_t m = in.currentMetadataReplicas() > 0 ? in.currentMetadataReplicas() : 1;
  return (s + m - 1) / m * sg->sgDesc.subblockSize;
}

void fillStat(char* r, const StripeGroup* sg, int64_t inode, const Inode& in)
{
  // The word keeps flags of its own above the type and permission bits.
  uint32_t mode = in.mode() & (S_TYPEMASK | 07777);
  put64(r + dmstat::dev, (uint64_t)sg->devIdHigh << 32 | sg->devId);
  put64(r + dmstat::ino, (uint64_t)inode);
  put32(r + dmstat::mode, mode);
  put32(r + dmstat::nlink, (uint32_t)in.nlink());
  put32(r + dmstat::uid, in.uid());
  put32(r + dmstat::gid, in.gid());
  if (isDeviceMode(mode)) {
    // The device number is kept big-endian in the disk address area, with the major number in the
    // upper 16 bits. It is repacked with the major number above an 8-bit minor: 0x00080001 becomes
    // 0x801.
    uint32_t dev = getBE32(in.diskAddrs());
    put64(r + dmstat::rdev, (uint64_t)(dev >> 16) << 8 | (dev & 0xFF));
  }
  bool dir = (mode & S_TYPEMASK) == S_TYPEDIR;
  put64(r + dmstat::size, (uint64_t)(dir ? dirSize(sg, in) : in.fileSize()));
  put32(r + dmstat::atime, in.time(inode_off::atime).sec);
  put32(r + dmstat::mtime, in.time(inode_off::mtime).sec);
  put32(r + dmstat::ctime, in.time(inode_off::ctime).sec);
  put32(r + dmstat::blksize, (uint32_t)(FileBlockSizes[in.fblockSize()] * sg->sgDesc.subblockSize));
  put64(r + dmstat::blocks, (uint64_t)in.nFullBlocks());
}

// The value of an opaque attribute from its 2-bit code: -1 when absent.
int32_t opaqueValue(int code) { return code == 0 ? -1 : (code & 1); }

// The records are appended at 8-byte boundaries and chained by their first
// word; the chain's last link is 0.
struct RecordChain {
  char* buf;
  uint32_t buflen;
  uint32_t used = 0;
  int64_t last = -1;
  // Room for a record of at most `room` bytes at the next boundary.
  char* next(uint32_t* room) const
  {
    // After 130 bytes the next record starts at 136. The boundary may lie at or beyond the end of
    // the buffer; room is then 0 and the pointer must not be written through.
    uint32_t at = (used + 7) & ~7u;
    *room = at < buflen ? buflen - at : 0;
    return buf + at;
  }
  void append(uint32_t len)
  {
    // Must round as next() does, because the record was already built at that place. The link goes
    // into the previous record as a distance from its own start: records at 136 and 272 give the
    // first of them the link 136.
    uint32_t at = (used + 7) & ~7u;
    if (last >= 0)
      put32(buf + last, (uint32_t)(at - last));
    last = at;
    used = at + len;
  }
  void end()
  {
    // An empty chain has no record to close, so the buffer stays untouched.
    if (last >= 0)
      std::memset(buf + last, 0, 8);
  }
};

}  // namespace

// The inode file and the maps have a reserved status already.
bool dmIsReservedFile(const StripeGroup* sg, int64_t inode)
{
  const StripeGroupDesc& d = sg->sgDesc;
  return inode == INODENUM_ACLDATA_FILE || inode == d.xAttrFileInode || inode == d.userQFInode ||
         inode == d.groupQFInode;
}

int dmOpaqueCode(const uint8_t* inodeRec, int which)
{
  uint8_t b = inodeRec[inode_off::dmOpaque];
  return which == 1 ? (b >> 5) & 3 : (b >> 3) & 3;
}

bool dmIsOpaqueName(const char* name, int* whichP)
{
  *whichP = std::memcmp(name, OPAQUE1, 8) == 0 ? 1 : std::memcmp(name, OPAQUE2, 8) == 0 ? 2 : 0;
  return *whichP != 0;
}

Errno dmEffectiveEventList(StripeGroup* sg, int inode, uint8_t sum, dmEventList* listP,
                           uint32_t* hasState)
{
  // The top two bits say where the list comes from: 0 is no list of its own, 3 is all events and 1
  // is a list stored in the "eventlist" attribute. State 2 is a list that exists and is empty, so
  // *hasState is 1 with no events of its own. Callers need that flag to tell it from 0, where the
  // file system's list may apply.
  int state = sum >> 6;
  if (hasState != nullptr)
    *hasState = state != 0;
  Errno e = E_OK;
  dmEventList list = state == 3 ? DM_ALL_EVENTS : 0;
  if (state == 1) {
    unsigned char v[4] = {0, 0, 0, 0};
    int len = sizeof v;
    e = getXAttrs(sg, inode, 0, (sum & DM_SUM_XATTRS) != 0, DM_APPID_RESERVED, 1, "eventlist",
                  9, reinterpret_cast<char*>(v), &len);
    // A value of any other length is ignored and leaves the list empty. The events that follow
    // from the managed regions are added afterwards in every state.
    if (e == E_OK && len == 4)
      list = getBE32(v);
  }
  *listP = dmRegionEventBits(list, sum);
  return e;
}

Errno dmGetFEventListForBulk(int inode, Inode* inodeP, StripeGroup* sg, dmEventList* listP,
                             uint32_t* hasState)
{
  return dmEffectiveEventList(sg, inode, inodeP->bytes()[inode_off::summaries], listP, hasState);
}

Errno dmGetOneAttrForBulk(int inode, Inode* inodeP, StripeGroup* sg, const char* name,
                          uint32_t* rlenp, uint32_t buflen, char* buf)
{
  // The opaque path writes one byte without looking at buflen, so the caller must supply room for
  // it.
  ASSERT(buflen > 0 && buf != nullptr);
  int which = 0;
  if (dmIsOpaqueName(name, &which)) {
    int code = dmOpaqueCode(inodeP->bytes(), which);
    if (code == 0)
      return E_NOENT;
    *rlenp = 1;
    buf[0] = (char)(code & 1);
    return E_OK;
  }
  uint8_t sum = inodeP->bytes()[inode_off::summaries];
  if (!(sum & DM_SUM_DMATTRS))
    return E_NOENT;
  // Unlike dmGetOneAttr, this clips the reported length to the buffer and gives no E_2BIG, so one
  // long value does not stop a scan.
  int len = (int)buflen;
  Errno e = getXAttrs(sg, inode, 0, (sum & DM_SUM_XATTRS) != 0, DM_APPID_ATTRS, 1, name, 8, buf,
                      &len);
  if (e != E_OK)
    return e;
  if (len < 0)
    return E_NOENT;
  *rlenp = (uint32_t)(len < (int)buflen ? len : (int)buflen);
  return E_OK;
}

Errno dmGetFileMetadataForBulk(int inode, Inode* inodeP, StripeGroup* sg, uint32_t mask,
                               const char* attrname, uint32_t change, uint32_t* lenP,
                               char* out, const char* name, uint32_t nameLen)
{
  const bool form = attrname != nullptr;
  // The attribute form puts 8 bytes before the status part and the attribute's offset and length
  // after it. The variable data follows the fixed part in both forms: the handle first, then the
  // attribute value or, in the plain form, the name.
  const uint32_t base = form ? dmstat::ATTR_FORM : dmstat::SIZE;
  char handle[16];
  uint32_t hlen = 0;
  if (mask & DM_AT_HANDLE) {
    dmFileHandle h{sg->uid, (uint64_t)inode, 0, 0};
    std::memcpy(&h.gen, inodeP->bytes() + inode_off::generation, 4);
    hlen = dmExportHandle(h, handle);
  }
  char value[DM_BULK_ATTR_BUF];
  uint32_t vlen = 0;
  if (form) {
    Errno e = dmGetOneAttrForBulk(inode, inodeP, sg, attrname, &vlen, sizeof value, value);
    // A file that lacks the attribute still gets its record, with a value length of 0.
    if (e == E_NOENT)
      vlen = 0;
    else if (e != E_OK)
      return e;
  }
  dmEventList events = 0;
  uint32_t hasState = 0;
  if (mask & DM_AT_EMASK) {
    Errno e = dmGetFEventListForBulk(inode, inodeP, sg, &events, &hasState);
    if (e != E_OK)
      return e;
  }
  const uint32_t need = base + hlen + (form ? vlen : nameLen);
  // Too little room still returns E_OK: *lenP then holds the size needed and out is untouched. The
  // caller has to compare the length with the room it offered, as addRecord does.
  if (need > *lenP) {
    *lenP = need;
    return E_OK;
  }
  *lenP = need;
  std::memset(out, 0, base);
  char* r = form ? out + 8 : out;
  const uint8_t* rec = inodeP->bytes();
  if (mask & DM_AT_HANDLE) {
    // The handle's offset counts from the status part, which starts 8 bytes into the record in the
    // attribute form; hence the subtraction.
    put32(r + dmstat::handleOff, base - (form ? 8 : 0));
    put32(r + dmstat::handleLen, hlen);
    std::memcpy(out + base, handle, hlen);
  }
  if (!form && nameLen > 0) {
    put32(r + dmstat::nameOff, dmstat::SIZE + hlen);
    put32(r + dmstat::nameLen, nameLen);
    std::memcpy(out + base + hlen, name, nameLen);
  }
  if (mask & DM_AT_EMASK) {
    put32(r + dmstat::emask, events);
    put32(r + dmstat::nevents, hasState ? 23 : 3);
  }
  uint8_t sum = rec[inode_off::summaries];
  if (mask & DM_AT_PATTR) {
    put32(r + dmstat::pattr, (sum & DM_SUM_DMATTRS) != 0);
    put32(r + dmstat::opaque1, (uint32_t)opaqueValue(dmOpaqueCode(rec, 1)));
    put32(r + dmstat::opaque2, (uint32_t)opaqueValue(dmOpaqueCode(rec, 2)));
  }
  if (mask & DM_AT_PMANR)
    put32(r + dmstat::pmanr, (sum & DM_SUM_REGIONS) != 0);
  if (mask & (DM_AT_DTIME | DM_AT_STAT))
    put32(r + dmstat::dtime, inodeP->time(inode_off::ctime).sec);
  if (mask & DM_AT_CFLAG)
    put32(r + dmstat::change, change);
  if (mask & DM_AT_STAT)
    fillStat(r, sg, inode, *inodeP);
  if (form) {
    // Unlike the handle's offset, this one counts from the start of the whole record.
    put32(out + 8 + dmstat::SIZE, base + hlen);
    put32(out + 8 + dmstat::SIZE + 4, vlen);
    std::memcpy(out + base + hlen, value, vlen);
  }
  return E_OK;
}

namespace {

struct BulkScan {
  StripeGroup* sg;
  uint32_t mask;
  const char* attrname;
  uint32_t change = 0;
  RecordChain chain;
};

// One file into the chain; false when it does not fit (the scan stops
// there).
Errno addRecord(BulkScan& s, int64_t inode, Inode& in, const char* name, uint32_t nameLen,
                bool* fitP)
{
  uint32_t room = 0;
  char* at = s.chain.next(&room);
  // The length goes in as the room available and comes back as the size of the record, so room is
  // kept separately for the comparison.
  uint32_t len = room;
  Errno e = dmGetFileMetadataForBulk((int)inode, &in, s.sg, s.mask, s.attrname, s.change, &len,
                                     at, name, nameLen);
  *fitP = e == E_OK && len <= room;
  if (*fitP)
    s.chain.append(len);
  return e;
}

Errno startScan(BulkScan& s)
{
  // One number is drawn for the whole call and repeated in each of its records; it is drawn only
  // when the mask asks for it.
  if (s.mask & DM_AT_CFLAG)
    return dmGenUniqueSeqNum32(&s.change, 2);
  return E_OK;
}

// The slots of one inode-file block from `first`; *doneP at the end of the
// inodes or when the buffer is full (*locp then names the next inode).
Errno scanBlock(BulkScan& s, LLOpenFile* f, Buffer* b, int64_t block, int first, int64_t* locp,
                bool* doneP)
{
  const StripeGroupDesc& d = s.sg->sgDesc;
  Errno e = f->readBlock(block, b, 0, nullptr, nullptr);
  // A hole below nInodes is skipped and the scan goes on; a hole at or beyond it is the end. With
  // 64 inodes to a block and nInodes at 200, a hole at block 3 (from inode 192) is skipped and one
  // at block 4 ends the scan.
  if (e == E_HOLE && block * d.inodesPerBlock < d.nInodes)
    return E_OK;   // a block never written holds no file
  if (e == E_HOLE) {
    *locp = 0;
    *doneP = true;
    return E_OK;
  }
  if (e != E_OK)
    return e;
  for (int i = first; i < d.inodesPerBlock; i++) {
    int64_t ino = block * d.inodesPerBlock + i;
    if (ino >= d.nInodes) {
      *locp = 0;
      *doneP = true;
      return E_OK;
    }
    char* recP = b->getDataAddr() + (int64_t)i * d.inodeSize;
    // A slot that does not hold a valid inode is passed over, so one bad slot does not fail the
    // whole scan.
    if (Inode::validateInode(recP, inodeSizeArg(d.inodeSize)) != E_OK)
      continue;
    Inode in(recP);
    if (!isListedFile(s.sg, ino, in))
      continue;
    bool fit = false;
    e = addRecord(s, ino, in, nullptr, 0, &fit);
    if (e != E_OK)
      return e;
    // The inode that did not fit becomes the next starting point, so the following call delivers
    // it first.
    if (!fit) {
      *locp = ino;
      *doneP = true;
      return E_OK;
    }
  }
  return E_OK;
}

}  // namespace

Errno KVLdmGetBulk(dmFileHandle fsHandle, uint32_t mask, int64_t* locp, const char* attrname,
                   char* buf, uint32_t buflen, uint32_t* rlenp)
{
  *rlenp = 0;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsHandle.fsid, 0, 0, -1) != E_OK)
    return E_BADF;
  LLOpenFile* f = fileInodeFileOf(sg, 0);
  const StripeGroupDesc& d = sg->sgDesc;
  int64_t start = *locp == DM_BULK_START ? 0 : *locp;
  Errno e = E_OK;
  if (start < 0 || start >= DM_BULK_MAX_INODE)
    e = E_INVAL;
  else if (f == nullptr || d.inodesPerBlock <= 0)
    e = E_BADF;
  else if (start >= d.nInodes)
    *locp = 0;
  // This exit must release the file system's use count as well. A start at or past nInodes is a
  // normal end, with *locp already 0; an empty buffer leaves *locp alone.
  if (e != E_OK || start >= d.nInodes || buflen == 0) {
    sg->EndUse();
    return e;
  }
  BulkScan s{sg, mask, attrname, 0, {buf, buflen}};
  Buffer* b = newBuffer(d.fullBlockSize, btInode, 0, nullptr, 0);
  e = b == nullptr ? E_NOMEM : startScan(s);
  bool done = false;
  for (int64_t blk = start / d.inodesPerBlock; e == E_OK && !done; blk++) {
    // Only the first block is entered in the middle. With 64 inodes to a block, a start of 130
    // gives block 2 and slot 2, and later blocks begin at slot 0.
    int first = blk == start / d.inodesPerBlock ? (int)(start % d.inodesPerBlock) : 0;
    e = scanBlock(s, f, b, blk, first, locp, &done);
  }
  delete b;
  // Runs after a failure too, so the records gathered so far form a complete chain of *rlenp
  // bytes.
  s.chain.end();
  *rlenp = s.chain.used;
  sg->EndUse();
  return e;
}

Errno KVLdmGetDirAttrs(uint32_t mask, int64_t* locp, DiskUID fsId, uint32_t, const char* entries,
                       int entriesLen, char* buf, uint32_t buflen, uint32_t* rlenp)
{
  *rlenp = 0;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, nullptr, &fsId, 0, 0, -1) != E_OK)
    return E_BADF;
  const StripeGroupDesc& d = sg->sgDesc;
  LLOpenFile* f = fileInodeFileOf(sg, 0);
  BulkScan s{sg, mask, nullptr, 0, {buf, buflen}};
  Buffer* b = f == nullptr ? nullptr : newBuffer(d.inodeSize, btInode, 0, nullptr, 0);
  Errno e = f == nullptr ? E_BADF : b == nullptr ? E_NOMEM : startScan(s);
  int64_t loc = *locp;
  for (int at = 0; e == E_OK && at + DM_DIRENT_NAME < entriesLen;) {
    const char* ent = entries + at;
    uint32_t ino = 0, nextOff = 0;
    uint16_t reclen = 0;
    std::memcpy(&ino, ent, 4);
    std::memcpy(&nextOff, ent + 4, 4);
    std::memcpy(&reclen, ent + 8, 2);
    const char* name = ent + DM_DIRENT_NAME;
    // A record that does not hold its own name ends the list.
    size_t bound = (size_t)(entriesLen - at - DM_DIRENT_NAME);
    // The name may reach to the end of its record or of the list, whichever comes first. A record
    // length of 0 marks the final entry, whose name is bounded by the list alone.
    if (reclen > DM_DIRENT_NAME && (size_t)(reclen - DM_DIRENT_NAME) < bound)
      bound = reclen - DM_DIRENT_NAME;
    size_t nameLen = strnlen(name, bound);
    // A name as long as its bound has no terminator inside it. The second test demands that the
    // record length cover the header, the name and its terminator, which also keeps the step to
    // the next entry above zero.
    if (nameLen >= bound || (reclen != 0 && reclen <= DM_DIRENT_NAME + nameLen))
      break;
    // Reserved files are filtered by number before their inode is read; the position still moves
    // past them.
    if (!dmIsReservedFile(sg, ino)) {
      e = f->readRecord((int)ino, b, 0, d.inodeSize, Inode::validateInode,
                        inodeSizeArg(d.inodeSize), nullptr);
      if (e != E_OK)
        break;
      Inode in(b->getDataAddr());
      bool fit = true;
      // The length includes the terminator, so the name is stored in the record as a complete C
      // string.
      if (isListedFile(sg, ino, in))
        e = addRecord(s, ino, in, name, (uint32_t)nameLen + 1, &fit);
      if (e != E_OK || !fit)
        break;
    }
    // The position advances only once an entry has been dealt with. When a record does not fit,
    // the loop has already ended and loc still names that entry.
    loc = nextOff;
    if (reclen == 0)
      break;
    at += reclen;
  }
  // On an error the caller's position stays as it was, even if some records were already placed in
  // the buffer.
  if (e == E_OK)
    *locp = loc;
  delete b;
  s.chain.end();
  *rlenp = s.chain.used;
  sg->EndUse();
  return e;
}
