// Checking and converting the payloads of the metadata-file RPC service,
// and the encoders of its entries (see LLMsg.h).  A payload comes from
// another node: every length and count is checked against the bytes that
// arrived before anything is read past the fixed part.
#include "fs/ll/LLMsg.h"

#include <initializer_list>

#include "classes/basic/ByteOrder.h"
#include "fs/ll/LLOpenFile.h"

using namespace llmsg;

bool LLMsgView::swapped() const
{
  // A null nc counts as this node's own order, so nothing is swapped. Both flags are reduced to
  // zero or non-zero first, so two different non-zero values still agree.
  return nc != nullptr && (nc->bigEndian != 0) != (myNodeChar.bigEndian != 0);
}

// Goes through memcpy because p + off need not be aligned. It does no bounds check, so callers
// test len first. The swap is in place: converting the same payload twice would restore the
// sender's order.
void LLMsgView::swap32(int off) const
{
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  v = byteSwap(v);
  std::memcpy(p + off, &v, 4);
}

void LLMsgView::swap64(int off) const
{
  uint64_t v;
  std::memcpy(&v, p + off, 8);
  v = byteSwap(v);
  std::memcpy(p + off, &v, 8);
}

void LLMsgView::swap16(int off) const
{
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  v = byteSwap(v);
  std::memcpy(p + off, &v, 2);
}

bool LLMsgView::fits(int off, int32_t n, int each) const
{
  // Refusing off > len keeps the unsigned subtraction below from wrapping. With off equal to len,
  // only n = 0 fits.
  if (n < 0 || (uint32_t)off > len)
    return false;
  // The product is taken in 64 bits: 134217728 entries of 32 bytes would come to 0 in 32 bits and
  // seem to fit.
  return (int64_t)n * each <= (int64_t)(len - (uint32_t)off);
}

// The counts are only read after the fixed part is known to be there; they
// are swapped first so that the fit check sees the sender's values.
Errno rpc_llMsgMetadataUpdate::cnvmsg()
{
  if (len < (uint32_t)hdrLen)
    return E_INVAL;
  if (swapped()) {
    swap32(hdrSnapId);
    swap64(hdrInodeNum);
  }
  return E_OK;
}

void cnvLLAddrUpdate96(const LLMsgView& v, int off)
{
  if (v.swapped())
    v.swap32(off + auIndex);
}

Errno rpc_llMsgIndBlockUpdate::cnvmsg()
{
  // The view starts after the header, so each offset is reduced by hdrLen: 52 - 24 = 28 bytes
  // here, and two updates need 28 + 2 * 32 = 92.
  constexpr int b = ibFixedLen - hdrLen;   // the body's fixed part
  if (len < (uint32_t)b)
    return E_INVAL;
  if (swapped()) {
    swap64(ibNFullBlocks - hdrLen);
    swap32(ibIndirectionLevel - hdrLen);
    swap32(ibIndLevel - hdrLen);
    swap64(ibIndIndex - hdrLen);
    swap32(ibNUpdates - hdrLen);
  }
  int32_t n = ld32(p, ibNUpdates - hdrLen);
  if (!fits(b, n, auLen))
    return E_INVAL;
  for (int i = 0; i < n; i++)
    cnvLLAddrUpdate96(*this, b + i * auLen);
  return E_OK;
}

Errno rpc_llMsgInodeStatUpdate::cnvmsg()
{
  if (len < (uint32_t)(isLen - hdrLen))
    return E_INVAL;
  if (swapped()) {
    swap16(isMetaReplicas - hdrLen);
    swap16(isDataReplicas - hdrLen);
  }
  return E_OK;
}

Errno rpc_llMsgFailureUpdate::cnvmsg()
{
  constexpr int b = fuInode - hdrLen;
  if (len < (uint32_t)b)
    return E_INVAL;
  if (swapped()) {
    swap64(fuIndIndex - hdrLen);
    swap32(fuNUpdates - hdrLen);
    swap32(fuInodeSize - hdrLen);
  }
  int32_t n = ld32(p, fuNUpdates - hdrLen);
  int32_t inodeSize = ld32(p, fuInodeSize - hdrLen);
  // The inode's bytes come first and the updates follow them, so inodeSize must pass before it can
  // serve as an offset. With inodeSize 512 and n 2 the body needs 16 + 512 + 64 = 592 bytes. The
  // inode's bytes are not swapped here.
  if (!fits(b, inodeSize, 1) || !fits(b + inodeSize, n, auLen))
    return E_INVAL;
  for (int i = 0; i < n; i++)
    cnvLLAddrUpdate96(*this, b + inodeSize + i * auLen);
  return E_OK;
}

static Errno cnvInodeNumBody(const LLMsgView& v)
{
  if (v.len < (uint32_t)(ciLen - hdrLen))
    return E_INVAL;
  if (v.swapped())
    v.swap64(ciInodeNum - hdrLen);
  return E_OK;
}

Errno rpc_llMsgCopyInodeBlock::cnvmsg() { return cnvInodeNumBody(*this); }
Errno rpc_llMsgCheckInodeAddr::cnvmsg() { return cnvInodeNumBody(*this); }

Errno rpc_llMsgLockRangeOrSet::cnvmsg()
{
  // Offsets here count from the start of the payload, as this message has its own layout without
  // the metadata-update header.
  if (len < (uint32_t)lkRecords)
    return E_INVAL;
  bool sw = swapped();
  if (sw) {
    swap64(lkINum);
    for (int off : {lkSnapId, lkNode, lkOp, lkSetSize, lkMigrate, lkOutOfBand})
      swap32(off);
  }
  int32_t setSize = ld32(p, lkSetSize);
  // A negative set size marks a range, which carries two record numbers, so the payload needs 40 +
  // 8 = 48 bytes.
  int32_t m = setSize < 0 ? 2 : setSize;
  // An unlock of a set may carry no record numbers.
  bool bare = ld32(p, lkOp) == lkOpUnlock && setSize >= 0 && len == (uint32_t)lkRecords;
  if (!bare && !fits(lkRecords, m, 4))
    return E_INVAL;
  // The set size may still be 3, say, with no numbers behind it; zero keeps the loop from swapping
  // past the payload.
  if (bare)
    m = 0;
  for (int i = 0; sw && i < m; i++)
    swap32(lkRecords + 4 * i);
  // Flags become exactly 0 or 1, whether or not the payload was swapped.
  st32(p, lkMigrate, ld32(p, lkMigrate) != 0);
  st32(p, lkOutOfBand, ld32(p, lkOutOfBand) != 0);
  return E_OK;
}

Errno rpc_llMsgQueryLlLock::cnvmsg()
{
  if (len < (uint32_t)qlLen)
    return E_INVAL;
  if (swapped()) {
    swap64(qlINum);
    swap32(qlSnapId);
  }
  return E_OK;
}

Errno rpc_llReplyQueryLlLock::cnvmsg()
{
  if (len < (uint32_t)qrLen)
    return E_INVAL;
  bool sw = swapped();
  if (sw)
    for (int off : {qrRangeNode, qrSetNode, qrSetSize, qrFrom, qrTo})
      swap32(off);
  int32_t k = ld32(p, qrSetSize);
  // A negative count is refused here too; zero passes with the fixed part alone.
  if (!fits(qrLen, k, 4))
    return E_INVAL;
  for (int i = 0; sw && i < k; i++)
    swap32(qrLen + 4 * i);
  return E_OK;
}

namespace llmsg {

void putHeader(uint8_t* p, const DiskUID& uid, int32_t snapId, int64_t inodeNum)
{
  std::memcpy(p + hdrUid, &uid, sizeof uid);
  st32(p, hdrSnapId, snapId);
  st32(p, hdrSnapId + 4, 0);
  st64(p, hdrInodeNum, inodeNum);
}

void putAddrUpdate(uint8_t* p, const LLAddrUpdate& u)
{
  // Clears the padding and any address slot left unfilled, so no stale bytes are sent.
  std::memset(p, 0, auLen);
  st32(p, auIndex, u.index);
  p[auBroken] = u.da.brokenFlag;
  p[auCount] = u.da.nValidDiskAddrs;
  for (int i = 0; i < u.da.nValidDiskAddrs && i < 2; i++) {
    DiskAddr96 a;
    a = u.da.diskAddr[i];
    std::memcpy(p + (i == 0 ? auAddr0 : auAddr1), a.bytes, sizeof a.bytes);
  }
}

Errno getAddrUpdate(const uint8_t* p, LLAddrUpdate* u)
{
  u->index = ld32(p, auIndex);
  u->da = RepDiskAddr();
  u->da.brokenFlag = p[auBroken];
  int n = p[auCount];
  if (n > MAX_DISKADDR_REPLICAS)
    return E_INVAL;
  for (int i = 0; i < n; i++) {
    DiskAddr96 a;
    std::memcpy(a.bytes, p + (i == 0 ? auAddr0 : auAddr1), sizeof a.bytes);
    DiskAddr48 d;
    if (d.from96(a) != E_OK)
      return E_INVAL;
    u->da.diskAddr[i] = d;
  }
  // Set only once every address has converted. On E_INVAL, *u has already been overwritten, so
  // callers must not rely on its old contents.
  u->da.nValidDiskAddrs = (uint8_t)n;
  return E_OK;
}

}  // namespace llmsg
