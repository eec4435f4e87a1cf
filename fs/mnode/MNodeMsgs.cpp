// Encoding and decoding of the forwarded metanode requests (see
// MNodeMsgs.h).  Words go out in this node's byte order; the receiver
// reads them in the sender's.
#include "fs/mnode/MNodeMsgs.h"

#include <bit>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/DiskUID.h"
#include "classes/basic/ErrnoMap.h"
#include "classes/vrcomm/Vrc.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr bool kBig = std::endian::native == std::endian::big;
constexpr int MN_NAME_MAX = 255;   // the longest name of a directory entry

void putFileUID(ByteWriter& w, const FileUID& u)
{
  // Widened through uint32_t so that the upper half is 0 and not a copy of the sign; getFileUID
  // keeps only the lower half. The whole id takes 16 bytes.
  w.u64(uint64_t(uint32_t(u.inodeNum)));
  w.bytes(&u.gen.raw, 4);   // generations keep their disk order everywhere
  w.u32(uint32_t(u.snapId));
}

FileUID getFileUID(ByteReader& r)
{
  FileUID u;
  u.inodeNum = int32_t(r.u64());
  r.bytes(&u.gen.raw, 4);
  u.snapId = r.i32();
  return u;
}

// Fills the fixed part up with zeros: a remove and a clear write 52 of the 56 bytes, a truncate
// all of them. More than MN_INFO_BYTES in w would run past out.
void finish(const ByteWriter& w, uint8_t* out)
{
  std::memset(out, 0, MN_INFO_BYTES);
  std::memcpy(out, w.data(), size_t(w.len()));
}

}  // namespace

static_assert(sizeof(DiskUID) == 8, "a file system's id is two words");

void mnFsIdOf(StripeGroup* sgP, uint8_t out[8]) { std::memcpy(out, sgP->uidBytes(), 8); }

void encodeRemoveInfo(const MnRemoveRequest& r, uint8_t out[MN_INFO_BYTES])
{
  ByteWriter w(kBig);
  w.bytes(r.fsId, 8);
  putFileUID(w, r.dirUID);
  putFileUID(w, r.targetUID);
  w.u32(r.context);
  w.u32(uint32_t(r.smbMode));
  w.u32(r.noOplockCheck ? 1 : 0);
  finish(w, out);
}

// For the name "abc" and 2 groups: 3 + 1 for the name, 12 for the credential's fixed words and 8
// for the groups, 24 bytes in all. It has to agree with what encodeRemoveNamePart writes, since
// that function does not check the size of out.
int mnRemoveNamePartBytes(const char* name, const ext_cred_t* credP)
{
  return int(std::strlen(name)) + 1 + credBytes(credP->nGroups);
}

int encodeRemoveNamePart(const char* name, const ext_cred_t* credP, uint8_t* out)
{
  ByteWriter w(kBig);
  w.cstr(name);
  w.u32(credP->uid);
  w.u32(credP->gid);
  w.u16(credP->nGroups);
  w.u16(credP->credFlags);
  for (int i = 0; i < credP->nGroups; i++)
    w.u32(credP->groups[i]);
  std::memcpy(out, w.data(), size_t(w.len()));
  return w.len();
}

void encodeFTruncInfo(const MnRangeRequest& r, uint8_t out[MN_INFO_BYTES])
{
  ByteWriter w(kBig);
  w.bytes(r.fsId, 8);
  putFileUID(w, r.fileUID);
  w.u64(uint64_t(r.first));
  w.u64(uint64_t(r.second));
  w.u32(uint32_t(r.flags));
  w.u32(r.checkSize ? 1 : 0);
  w.u32(r.quotaFlags);
  w.u32(r.context);
  finish(w, out);
}

// The layout follows the truncate's as far as flags; there is no checkSize word, so quotaFlags and
// context sit 4 bytes earlier, at 44 and 48.
void encodeFClearInfo(const MnRangeRequest& r, uint8_t out[MN_INFO_BYTES])
{
  ByteWriter w(kBig);
  w.bytes(r.fsId, 8);
  putFileUID(w, r.fileUID);
  w.u64(uint64_t(r.first));
  w.u64(uint64_t(r.second));
  w.u32(uint32_t(r.flags));
  w.u32(r.quotaFlags);
  w.u32(r.context);
  finish(w, out);
}

Errno decodeRemoveRequest(const uint8_t* msg, uint32_t msgLen, bool bigEndian,
                          MnRemoveRequest* rP, const char** nameP, ext_cred_t* credBuf,
                          uint32_t credBufBytes)
{
  if (msgLen < uint32_t(MN_INFO_BYTES))
    return E_INVAL;
  ByteReader r(msg, msgLen, bigEndian);
  r.bytes(rP->fsId, 8);
  rP->dirUID = getFileUID(r);
  rP->targetUID = getFileUID(r);
  rP->context = r.u32();
  rP->smbMode = r.i32();
  rP->noOplockCheck = r.u32() != 0;
  // The four zero bytes that end the fixed part; the name starts right after them at offset 56.
  r.skip(4);
  const char* name = r.cstr();
  // r.ok() comes first, since without a terminated string there is no name to look into.
  if (!r.ok() || name[0] == '\0' || std::strlen(name) > size_t(MN_NAME_MAX))
    return E_INVAL;
  *nameP = name;
  // The name is complete but no credential follows. *nameP is already set at this point, credBuf
  // is not.
  if (r.remaining() == 0)
    return E_PERM;
  // Initializers in one declaration run from left to right, so the fields are read in the order
  // they were written.
  uint32_t uid = r.u32(), gid = r.u32();
  uint16_t nGroups = r.u16(), credFlags = r.u16();
  uint32_t need = uint32_t(credBytes(nGroups));
  // The rest must be exactly the groups: with nGroups = 3, 12 bytes, neither more nor less.
  // credBuf is written only after this test, so a refused message leaves it untouched.
  if (!r.ok() || r.remaining() != 4u * nGroups ||
      credBufBytes < need)
    return E_INVAL;
  credBuf->uid = uid;
  credBuf->gid = gid;
  credBuf->nGroups = nGroups;
  credBuf->credFlags = credFlags;
  for (int i = 0; i < nGroups; i++)
    credBuf->groups[i] = r.u32();
  return E_OK;
}

void encodeRemoveReply(int64_t inodeNum, Errno err, uint8_t out[MN_REMOVE_REPLY_BYTES])
{
  ByteWriter w(kBig);
  w.u64(uint64_t(inodeNum));
  w.u32(uint32_t(err));
  w.u32(0);
  std::memcpy(out, w.data(), MN_REMOVE_REPLY_BYTES);
}

// The return value tells only whether the reply could be read; how the remove itself ended is in
// *errP. On E_INVAL neither output is written.
Errno decodeRemoveReply(const void* data, uint32_t len, const NodeChar* ncP, int64_t* inodeNumP,
                        Errno* errP)
{
  if (data == nullptr || ncP == nullptr || len < uint32_t(MN_REMOVE_REPLY_BYTES))
    return E_INVAL;
  ByteReader r(data, len, ncP->bigEndian != 0);
  *inodeNumP = r.i64();
  Errno err = r.i32();
  *errP = ncP->osKind != 1 ? OruToLinuxErrno(err) : err;
  return E_OK;
}

namespace {

// The 44 bytes that truncate and clear share; what follows differs, so each decoder reads its own
// tail.
void getRangeHead(ByteReader& r, MnRangeRequest* rP)
{
  r.bytes(rP->fsId, 8);
  rP->fileUID = getFileUID(r);
  rP->first = r.i64();
  rP->second = r.i64();
  rP->flags = r.i32();
}

}  // namespace

Errno decodeFTruncInfo(const uint8_t* msg, uint32_t msgLen, bool bigEndian, MnRangeRequest* rP)
{
  if (msgLen != uint32_t(MN_INFO_BYTES))
    return E_INVAL;
  ByteReader r(msg, msgLen, bigEndian);
  getRangeHead(r, rP);
  rP->checkSize = r.u32() != 0;
  rP->quotaFlags = r.u32();
  rP->context = r.u32();
  // rP is already filled when the request is refused, so only E_OK makes its contents usable.
  return r.ok() && rP->context != 0 ? E_OK : E_INVAL;
}

Errno decodeFClearInfo(const uint8_t* msg, uint32_t msgLen, bool bigEndian, MnRangeRequest* rP)
{
  if (msgLen < uint32_t(MN_INFO_BYTES))
    return E_INVAL;
  ByteReader r(msg, msgLen, bigEndian);
  getRangeHead(r, rP);
  // Not carried by a clear, so it is set here and not read; reading a word for it would shift the
  // two that follow.
  rP->checkSize = 0;
  rP->quotaFlags = r.u32();
  rP->context = r.u32();
  return r.ok() && rP->context != 0 ? E_OK : E_INVAL;
}

// Takes 24 bytes from r, which moves on behind them. The outputs count only when the result is
// true.
bool mnGetFileId(ByteReader& r, uint8_t fsId[8], FileUID* uidP)
{
  r.bytes(fsId, 8);
  *uidP = getFileUID(r);
  return r.ok();
}
