// The broken-address report of a traversal worker (see BrokenAddrMsg.h):
// lists of block records per inode in one buffer, sent to the traversal's
// manager without waiting whenever the buffer fills and at the end of a
// range.
#include "fs/meta/BrokenAddrMsg.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/InodeTraverseFormat.h"
#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "diskaddr/DiskAddr.h"

namespace {

// Every ordered field of a report is read and written with this one flag, so the count read back
// in putHeaderCount matches what was stored.
constexpr bool kBig = std::endian::native == std::endian::big;
constexpr int32_t DESTROYED = -2;
// Room a new list needs before it is started in the current buffer.
constexpr int NEW_LIST_ROOM = 144;

}  // namespace

// A capacity of 0 or 2000 falls back to 1008. The buffer itself is allocated at BUF_BYTES, so a
// smaller capacity only makes reports go out earlier.
BrokenAddrMsg::BrokenAddrMsg(int cap, int32_t destination, const uint8_t id[8])
    : capacity(cap > 0 && cap <= BUF_BYTES ? cap : BUF_BYTES), freeBytes(capacity),
      dest(destination)
{
  std::memcpy(fsId, id, sizeof fsId);
}

BrokenAddrMsg::~BrokenAddrMsg()
{
  std::free(bufP);
  dest = DESTROYED;
}

void BrokenAddrMsg::putHeaderCount()
{
  uint32_t n = getOrdered32(bufP + curList + 12, kBig);
  putOrdered32(bufP + curList + 12, n + 1, kBig);
}

Errno BrokenAddrMsg::startList(int64_t inode, int snapId, int kind)
{
  if (bufP == nullptr && (bufP = (uint8_t*)std::calloc(1, BUF_BYTES)) == nullptr)
    return E_NOMEM;
  // With 140 bytes free the report goes first. This must precede taking curList, because
  // sendReport rewinds pos to 0.
  if (freeBytes < NEW_LIST_ROOM)
    sendReport();
  curList = pos;
  uint8_t* p = bufP + pos;
  // The buffer is reused after a report, so old bytes are cleared; this also starts the list's
  // count at 0.
  std::memset(p, 0, PIT_LIST_HEADER);
  putOrdered64(p, (uint64_t)inode, kBig);
  putOrdered32(p + 8, (uint32_t)snapId, kBig);
  putOrdered32(p + 16, (uint32_t)kind, kBig);
  pos += PIT_LIST_HEADER;
  freeBytes -= PIT_LIST_HEADER;
  nLists++;
  curInode = inode;
  curSnap = snapId;
  return E_OK;
}

// Leaves a list with no records, which later addDA calls for the same inode and snapshot fill.
Errno BrokenAddrMsg::addInode(int64_t inode, int snapId)
{
  if (dest == DESTROYED)
    return E_INVAL;
  return startList(inode, snapId, 0);
}

Errno BrokenAddrMsg::addDA(int64_t inode, int snapId, int64_t block, const fsDiskAddr& da)
{
  return addDA(inode, snapId, 0, block, da);
}

Errno BrokenAddrMsg::addDA(int64_t inode, int snapId, int kind, int64_t block,
                           const fsDiskAddr& da)
{
  if (dest == DESTROYED)
    return E_INVAL;
  Errno e = E_OK;
  if (curList < 0 || inode != curInode || snapId != curSnap)
    e = startList(inode, snapId, kind);
  // A list that outgrows the buffer continues under a second header for the same inode in the next
  // report, each header counting only its own records.
  if (e == E_OK && freeBytes < PIT_BLOCK_RECORD) {
    sendReport();
    e = startList(inode, snapId, kind);
  }
  if (e != E_OK)
    return e;
  // Kind 0 leaves the header as it is; any other kind replaces it for the whole list, including
  // records already added.
  if (kind != 0)
    putOrdered32(bufP + curList + 16, (uint32_t)kind, kBig);
  uint8_t* p = bufP + pos;
  std::memset(p, 0, PIT_BLOCK_RECORD);
  putOrdered64(p, (uint64_t)block, kBig);
  p[8] = da.brokenFlag;
  p[9] = da.nValidDiskAddrs;
  // Unused replica slots get the invalid address, keeping the record's size fixed: slots start at
  // 12 and 24, and the subblock count follows at 36.
  for (int i = 0; i < MAX_DISKADDR_REPLICAS; i++) {
    DiskAddr96 wide;
    wide = i < da.nValidDiskAddrs ? da.diskAddr[i] : *DiskAddr48::invalidDiskAddrP;
    std::memcpy(p + 12 + 12 * i, &wide, DISKADDR96_SIZE);
  }
  p[36] = (uint8_t)da.getNSubblocks();
  pos += PIT_BLOCK_RECORD;
  freeBytes -= PIT_BLOCK_RECORD;
  putHeaderCount();
  return E_OK;
}

Errno BrokenAddrMsg::sendReport()
{
  if (nLists == 0)
    return E_OK;
  if (bufP == nullptr)
    return E_INVAL;
  uint8_t head[PIT_REPORT_FIXED];
  std::memcpy(head, fsId, 8);
  putOrdered32(head + 8, (uint32_t)nLists, kBig);
  vrcSendVa(PIT_SERVICE_WORD, PIT_ReportIOError, 1, &dest, nullptr, (int)sizeof head, head, pos,
            bufP, -1);
  pos = 0;
  nLists = 0;
  // Offsets into the sent buffer are void now, so the next addDA must start a list even for the
  // same inode.
  curList = -1;
  curInode = -1;
  freeBytes = capacity - 4;
  return E_OK;
}
