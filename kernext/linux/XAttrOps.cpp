// The module's extended attributes: the attribute block of a file read in
// place under the attribute file's lock (no daemon round trip), GET_XATTR
// and SET_XATTR (changes go to the daemon in batches of 16), and the
// whole-file image that GET_ALL_ATTRS makes and PUT_ALL_ATTRS stores.
#include "kernext/linux/XAttrOps.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "bufmgr/Buffer.h"
#include "classes/basic/ByteOrder.h"
#include "classes/basic/ErrnoMap.h"
#include "fs/cache/BufferDesc.h"
#include "fs/cache/KernelRequestParms.h"
#include "fs/cache/OpenFile.h"
#include "kernext/FileRequests.h"
#include "kernext/KernelAccess.h"
#include "kernext/KernelOperation.h"
#include "kernext/Vinfo.h"
#include "kernext/linux/AclOps.h"
#include "kernext/DmAttrSwap.h"
#include "pagemgr/KernelPool.h"
#include "stripe/StripeGroup.h"

// Reads a file's extended attributes straight from its block in the file system's attribute file,
// and sends changes to the daemon through kKVLSetXAttr. Readers run prepare, then getdata or
// getattr, then cleanup on an XAttrAccess, which holds the lock and the mapping that returned
// values point into. Writers gather up to MB_XATTR_MAX records, point them at bytes staged in pool
// memory and send batch after batch, flagging the final one. The whole-file image puts both
// directions behind typed sections, next to the ACLs, and its magic tells the reader its byte
// order.
static_assert(sizeof(vrxattr) * MB_XATTR_MAX == MB_XATTR_LIST_BYTES,
              "a set request carries 16 records");

namespace {

constexpr int LF_READ_ATTRS = 0x8000000, LF_WRITE_ATTRS = 0x9000000;
// A section producer returns this when it has nothing for the image; kKVLGetAttrs then goes on to
// the next section instead of failing.
constexpr Errno E_NOTHING_PRODUCED = 709;

// 1 when bit 0 of origFmtSysFlags is clear. The result selects the byte order both for lengths in
// the stored attribute block and for the fields of an exported image.
unsigned fsSwap(const StripeGroup* sg) { return (sg->sgDesc.origFmtSysFlags & 1) == 0 ? 1 : 0; }

bool isSuperUser(const ext_cred_t* cred) { return cred != nullptr && cred->uid == 0; }

// A staging buffer of the kernel pool, kept while it is large enough.
struct Staging {
  const char* tag;
  char* p = nullptr;
  int size = 0;
  explicit Staging(const char* t) : tag(t) {}
  ~Staging()
  {
    if (p)
      kShFree(p, 0);
  }
  // Growing frees the old memory first, so earlier contents are lost: a batch must be fully sent
  // before the next one asks for room.
  Errno need(int bytes)
  {
    if (bytes <= size)
      return E_OK;
    if (p)
      kShFree(p, 0);
    // Cleared before the allocation, so that a failure leaves p null and size 0, and neither the
    // destructor nor a later call uses the freed memory.
    size = 0;
    int err = 0;
    p = static_cast<char*>(kShAlloc(bytes, 0, 0, tag, &err));
    if (p == nullptr)
      return err ? Errno(err) : Errno(E_NOMEM);
    size = bytes;
    return E_OK;
  }
};

}  // namespace

// ---------------------------------------------------------------- the reader

Errno XAttrAccess::prepare(KernelOperation* k, OpenFile* of)
{
  kop = k;
  sgP = of->sgP;
  xattrInode = sgP->sgDesc.xAttrFileInode;
  // The attribute file has one block per inode, so the inode number is also the block index.
  blockIndex = (int)of->key.w[2];   // the file's inode number
  noAttrs = false;
  // A clear summary bit, or a file system with no attribute file, settles the answer without
  // taking a lock.
  if (!(of->metadata.inode.h.bytes32to39[XATTR_INODE_BITS] & XATTR_SUMMARY_BIT) || xattrInode < 0) {
    noAttrs = true;
    return E_OK;
  }
  // The active file system's attribute file serves the files of every
  // snapshot.
  FileUID xid{xattrInode, GenNum(GenNum::any), 0};
  Errno rc = lockFile(kop, olmNone, xid, LockModes::ro, &xfP, &wl, 0);
  if (rc != E_OK)
    return rc;
  if (blockIndex <= __atomic_load_n(&xfP->metadata.lastDataBlock, __ATOMIC_ACQUIRE))
    return E_OK;
  // This node's extent of the file may be older than the block: take the
  // lock again in rf, which reads the inode afresh.
  unlockFile(xfP, wl);
  // Forgotten before the second attempt, since cleanup unlocks whatever xfP still names.
  xfP = nullptr;
  wl = WhatLocked{};
  if ((rc = lockFile(kop, olmNone, xid, LockModes::rf, &xfP, &wl, 0)) != E_OK)
    return rc;
  // Still past the end after a fresh read of the inode, so the file has no block. The lock stays
  // held until cleanup, which callers run whatever prepare returned.
  if (blockIndex > __atomic_load_n(&xfP->metadata.lastDataBlock, __ATOMIC_ACQUIRE))
    noAttrs = true;
  return E_OK;
}

// Yields the whole attribute block, header included. The first successful call maps it and later
// ones return the same mapping, so getattr can be called repeatedly at the cost of one block
// access. A length of 0 with E_OK means no attributes, and *dataP is then not set.
Errno XAttrAccess::getdata(const char** dataP, int* lengthP)
{
  *lengthP = 0;
  if (noAttrs)
    return E_OK;
  if (mapped) {
    *dataP = static_cast<const char*>(map.addr);
    *lengthP = int(map.len);
    return E_OK;
  }
  BufferDesc* bd = nullptr;
  LocalFileId lfid = makeLocalFileId(sgP->cacheKeyNumber(), 0, xattrInode);
  Errno rc = blk.xaccess(kop, xfP, lfid, blockIndex, brXattrBlock, &bd);
  // The attribute file can be sparse: a block outside it or a hole in it means no attributes, not
  // an error.
  if (rc == E_BLOCK_OUTSIDE || rc == E_HOLE)
    return E_OK;
  if (rc != E_OK)
    return rc;
  int n = std::min(bd->validBufferLength, XATTR_MAX_BLOCK);
  // A block no longer than its header has no entries.
  if (n <= XATTR_HDR_SIZE)
    return E_OK;
  rc = Errno(cxiMapContiguousRO(&bd->dataBufP->iob, &blk.attachment, 0, n, &map));
  if (rc != E_OK)
    return rc;
  // Set before the header is checked, so that cleanup also unmaps a block that fails the check.
  mapped = true;
  *dataP = static_cast<const char*>(map.addr);
  *lengthP = n;
  return xattrCheckHeader(*dataP) == E_OK ? E_OK : Errno(E_VALIDATE);
}

// Leaves *lengthP at -1 when the attribute is absent, which keeps that apart from an empty value
// of length 0. *valueP points into the mapped block and is good only until cleanup.
Errno XAttrAccess::getattr(int appId, const char* name, int nameLen, const char** valueP,
                           int* lengthP)
{
  *lengthP = -1;
  const char* data = nullptr;
  int len = 0;
  Errno rc = getdata(&data, &len);
  if (rc != E_OK || len == 0)
    return rc;
  int found = -1;
  unsigned swap = fsSwap(sgP);
  rc = XAttrFind(data, len, appId, name, nameLen, swap, &found, nullptr, nullptr, nullptr);
  if (rc != E_OK || found < 0)
    return rc;
  // An entry's value follows its 2-byte length field, hence the step of 2 from vl to the value.
  const char* vl = data + found + xattrValueLenOffset(nameLen);
  *lengthP = xattrGetValueLen(vl, swap);
  *valueP = vl + 2;
  return E_OK;
}

// Undoes the steps in reverse: the unmapping needs the buffer that blk holds, and the block is
// read under the file's lock. What is undone is also reset, so cleanup works after a failed
// prepare.
void XAttrAccess::cleanup()
{
  if (mapped) {
    cxiUnmapContiguousRO(&blk.bdP->dataBufP->iob, &map);
    mapped = false;
  }
  blk.release();
  if (xfP != nullptr) {
    unlockFile(xfP, wl);
    xfP = nullptr;
    wl = WhatLocked{};
  }
}

// ---------------------------------------------------------------- named attributes

namespace {

Errno copyInRequest(void* reqP, vrxattrs* req)
{
  Errno rc = cxiCopyIn(reqP, req, sizeof *req);
  // A count of 0 is accepted here; callers treat it as nothing to do.
  if (rc == E_OK && req->count < 0)
    rc = E_INVAL;
  return rc;
}

// A record's lengths as a request may carry them: a name of 1 to 254 bytes
// (0 would end the block's entry list), a value of at most 1022 bytes.
bool recordFits(const vrxattr& r, bool get)
{
  // Only a get needs a non-negative valueLen, since there it is the room in the caller's buffer. A
  // set may carry a negative one, which brings no value bytes.
  return r.keyLen >= 1 && r.keyLen <= XATTR_MAX_KEY && r.valueLen <= XATTR_MAX_VALUE &&
         (!get || r.valueLen >= 0);
}

// Works on one copy of the record, so the lengths checked are the lengths used. The key length
// must pass recordFits before the name is copied into the fixed array.
Errno getOne(XAttrAccess* xa, int appId, vrxattr* uRec)
{
  vrxattr r;
  Errno rc = cxiCopyIn(uRec, &r, sizeof r);
  if (rc != E_OK)
    return rc;
  if (!recordFits(r, true))
    return E_INVAL;
  char name[XATTR_MAX_KEY];
  if ((rc = cxiCopyIn(r.key, name, size_t(r.keyLen))) != E_OK)
    return rc;
  const char* value = nullptr;
  int len = -1;
  if ((rc = xa->getattr(appId, name, r.keyLen, &value, &len)) != E_OK)
    return rc;
  // The full length goes back even if the buffer is smaller: a 40-byte value with room for 16
  // reports 40 and copies 16. Room for 0 therefore asks for the size alone, and -1 reports an
  // absent attribute.
  int32_t out = len;
  if ((rc = cxiCopyOut(&out, &uRec->valueLen, sizeof out)) != E_OK)
    return rc;
  if (len > 0 && r.valueLen > 0)
    rc = cxiCopyOut(value, r.value, size_t(std::min(len, r.valueLen)));
  return rc;
}

// How a batch's names and values come in: from the caller, or from the
// module's own memory.
typedef Errno (*CopyIn)(const void* from, void* to, size_t n);
Errno kernelCopy(const void* from, void* to, size_t n)
{
  std::memcpy(to, from, n);
  return E_OK;
}
Errno callerCopy(const void* from, void* to, size_t n) { return cxiCopyIn(from, to, n); }

// One batch of a set request, staged in the kernel pool and sent.
Errno setBatch(KernelOperation* kop, OpenFile* of, int appId, int bits, vrxattr* recs, int n,
               bool last, Staging* stage, CopyIn copy, ext_cred_t* cred)
{
  int bytes = 0;
  // All records are checked and summed before anything is allocated. With the limits above, 16
  // records need at most 16 * (254 + 1022) = 20416 bytes, so the sum cannot overflow.
  for (int i = 0; i < n; i++) {
    if (!recordFits(recs[i], false))
      return E_INVAL;
    bytes += recs[i].keyLen + std::max(recs[i].valueLen, 0);
  }
  Errno rc = stage->need(bytes);
  if (rc != E_OK)
    return rc;
  unsigned char ids[MB_XATTR_MAX];
  char* at = stage->p;
  for (int i = 0; i < n; i++) {
    ids[i] = uint8_t(appId);
    if ((rc = copy(recs[i].key, at, size_t(recs[i].keyLen))) != E_OK)
      return rc;
    // The record now points at the staged copy. This changes the caller's recs array, which has to
    // be filled again for each batch.
    recs[i].key = at;
    at += recs[i].keyLen;
    if (recs[i].valueLen > 0) {
      if ((rc = copy(recs[i].value, at, size_t(recs[i].valueLen))) != E_OK)
        return rc;
      recs[i].value = at;
      at += recs[i].valueLen;
    } else if (recs[i].valueLen == 0) {
      // An empty value still gets an address within the staging buffer, in place of the one the
      // record came with.
      recs[i].value = at;
    }
  }
  return kKVLSetXAttr(kop, of, bits, n, last ? 1 : 0, ids, recs, 0, cred);
}

}  // namespace

Errno kKVLXAttrGet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t*)
{
  vrxattrs req;
  Errno rc = copyInRequest(reqP, &req);
  if (rc != E_OK || req.count == 0)
    return rc;
  XAttrAccess xa;
  rc = xa.prepare(kop, of);
  for (int i = 0; rc == E_OK && i < req.count; i++)
    rc = getOne(&xa, req.appId, &req.attrs[i]);
  // Runs after a failure too. Records handled before the failing one have already been filled in
  // for the caller.
  xa.cleanup();
  return rc;
}

Errno kKVLXAttrNone(void* reqP)
{
  vrxattrs req;
  Errno rc = copyInRequest(reqP, &req);
  const int32_t none = -1;
  // Writes the same -1 that getOne reports for an absent attribute, without looking at any file.
  for (int i = 0; rc == E_OK && i < req.count; i++)
    rc = cxiCopyOut(&none, &req.attrs[i].valueLen, sizeof none);
  return rc;
}

Errno kKVLXAttrSet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t* cred)
{
  vrxattrs req;
  Errno rc = copyInRequest(reqP, &req);
  if (rc != E_OK || req.count == 0)
    return rc;
  // The data-management layer's own attributes are the super-user's.
  int appId = req.appId & 0xFF;
  // The id is masked first because setBatch keeps only one byte of it: 0x101 unmasked would pass
  // this test and then be sent as 1.
  if ((appId == 1 || appId == 2) && !isSuperUser(cred))
    return E_PERM;
  Staging stage("kKVLXAttrSet buffer");
  vrxattr recs[MB_XATTR_MAX];
  // With a count of 40 the batches hold 16, 16 and 8 records, and only the third is flagged as
  // last (32 + 8 == 40). Batches sent before a failure are not taken back.
  for (int done = 0; rc == E_OK && done < req.count; done += MB_XATTR_MAX) {
    int n = std::min(MB_XATTR_MAX, req.count - done);
    rc = cxiCopyIn(req.attrs + done, recs, sizeof(vrxattr) * size_t(n));
    if (rc == E_OK)
      rc = setBatch(kop, of, appId, 0, recs, n, done + n == req.count, &stage, callerCopy, cred);
  }
  return rc;
}

// ---------------------------------------------------------------- the file layer's calls

Errno FileMetadata::getAttrs(KernelOperation* kop, int appId, int n, ...)
{
  XAttrAccess xa;
  Errno rc = xa.prepare(kop, ofP);
  va_list ap;
  va_start(ap, n);
  // Each attribute takes four arguments: key, key length, buffer and length pointer. An error ends
  // the loop, leaving the lengths of later attributes as they were.
  for (int i = 0; rc == E_OK && i < n; i++) {
    const char* key = va_arg(ap, const char*);
    int keyLen = va_arg(ap, int);
    char* buffer = va_arg(ap, char*);
    // In: the room in buffer. Out: the value's full length, which may exceed that room, or -1 if
    // the attribute is absent.
    int* lengthP = va_arg(ap, int*);
    const char* value = nullptr;
    int len = -1;
    if (keyLen < 1 || keyLen > XATTR_MAX_KEY)
      rc = E_INVAL;
    else if ((rc = xa.getattr(appId, key, keyLen, &value, &len)) == E_OK && len > 0)
      std::memcpy(buffer, value, size_t(std::min(len, *lengthP)));
    if (rc == E_OK)
      *lengthP = len;
  }
  va_end(ap);
  xa.cleanup();
  return rc;
}

// True only if the attribute exists and bit 0 of its first byte is set: 0x03 gives true, 0x02
// false. A failed read also counts as false.
bool FileMetadata::kCheckDioAttr(KernelOperation* kop)
{
  if (!(inode.h.bytes32to39[XATTR_INODE_BITS] & XATTR_SUMMARY_BIT))
    return false;
  char value = 0;
  // Room for one byte. A longer value reports its real length, but just its first byte is copied,
  // so the test below is len >= 1.
  int len = 1;
  return getAttrs(kop, XATTR_APP_USER, 1, XATTR_DIO_NAME, XATTR_DIO_NAME_LEN, &value, &len) ==
             E_OK &&
         len >= 1 && (value & 1) != 0;
}

// Takes key, key length, value and value length per attribute, all in the module's own memory,
// hence kernelCopy. The option bits go with each batch, and n of 0 sends nothing.
Errno FileMetadata::setAttrs(KernelOperation* kop, int appId, int bits, int n, ...)
{
  Staging stage("setAttrs buffer");
  vrxattr recs[MB_XATTR_MAX];
  Errno rc = E_OK;
  va_list ap;
  va_start(ap, n);
  for (int done = 0; rc == E_OK && done < n; done += MB_XATTR_MAX) {
    int k = std::min(MB_XATTR_MAX, n - done);
    for (int i = 0; i < k; i++) {
      recs[i].key = va_arg(ap, char*);
      recs[i].keyLen = va_arg(ap, int);
      recs[i].value = va_arg(ap, char*);
      recs[i].valueLen = va_arg(ap, int);
    }
    rc = setBatch(kop, ofP, appId, bits, recs, k, done + k == n, &stage, kernelCopy, nullptr);
  }
  va_end(ap);
  return rc;
}

// ---------------------------------------------------------------- the image

Errno getOpaqueXAttrs(KernelOperation* kop, OpenFile* of, int, char* address, int space,
                      int* lengthP)
{
  *lengthP = 0;
  XAttrAccess xa;
  Errno rc = xa.prepare(kop, of);
  const char* data = nullptr;
  int len = 0;
  if (rc == E_OK)
    rc = xa.getdata(&data, &len);
  unsigned swap = fsSwap(of->sgP);
  // The first pass checks entries and sums those to export; the second copies them. first and end
  // bound the second pass, which can then do without checks of its own.
  int exported = 0, count = 0, first = -1, end = XATTR_HDR_SIZE;
  // Walk the whole list: a malformed entry anywhere fails the image.
  for (int off = XATTR_HDR_SIZE; rc == E_OK && off < len && data[off] != 0;) {
    int k = uint8_t(data[off]), app = uint8_t(data[off + 1]);
    int vl = off + xattrValueLenOffset(k);
    // The length field must lie inside the block before it is read; -1 makes the test below reject
    // the entry.
    int v = vl + 2 <= len ? xattrGetValueLen(data + vl, swap) : -1;
    int size = xattrEntrySize(k, v);
    if (k > XATTR_MAX_KEY || v < 0 || v > XATTR_MAX_VALUE || off + size > len) {
      rc = E_VALIDATE;
      break;
    }
    // Attributes of applications 1 and 2 are checked like the rest but left out of the image.
    if (app != 1 && app != 2) {
      count++;
      exported += size;
      if (first < 0)
        first = off;
    }
    off += size;
    end = off;
  }
  if (rc == E_OK && count > 0) {
    *lengthP = EXT_XATTR_HDR + exported;
    // *lengthP is already set, so a caller with too little room, even a negative amount, still
    // learns the size needed.
    if (*lengthP > space) {
      rc = E_NOSPC;
    } else {
      // Bytes 8 to 15 stay zero. putOpaqueXAttrs reads the data-management word at offset 8, so an
      // image made here brings no such flags back.
      uint8_t hdr[EXT_XATTR_HDR] = {};
      uint32_t version = getBE32(reinterpret_cast<const uint8_t*>(data) + 4);
      putOrdered32(hdr, version, swap != 0);
      putOrdered32(hdr + 4, uint32_t(count), swap != 0);
      rc = cxiCopyOut(hdr, address, sizeof hdr);
      char* to = address + EXT_XATTR_HDR;
      for (int off = first; rc == E_OK && off < end;) {
        int k = uint8_t(data[off]), app = uint8_t(data[off + 1]);
        int size = xattrEntrySize(k, xattrGetValueLen(data + off + xattrValueLenOffset(k), swap));
        if (app != 1 && app != 2) {
          // Entries go out byte for byte, so their length fields keep the file system's order, the
          // one the image's headers are written in.
          rc = cxiCopyOut(data + off, to, size_t(size));
          to += size;
        }
        off += size;
      }
    }
  }
  xa.cleanup();
  return rc;
}

namespace {

// A producer sets the length it needs even when it returns E_NOSPC, and has to accept negative
// space.
typedef Errno (*SectionProducer)(KernelOperation*, zeltVfsData_t*, zeltNode_t*, OpenFile*, char*,
                                 int, int*, ext_cred_t*);

Errno xattrSection(KernelOperation* kop, zeltVfsData_t*, zeltNode_t*, OpenFile* of, char* at,
                   int space, int* lenP, ext_cred_t*)
{
  return getOpaqueXAttrs(kop, of, 0, at, space, lenP);
}

}  // namespace

// Keeps adding up section sizes after the buffer is full, so one call with length 0 finds the size
// to allocate. With a single 40-byte section, left starts at -16 and ends at -64, *sizeP receives
// 48 + 16 = 64 and the result is E_NOSPC.
Errno kKVLGetAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* buffer, int length, int32_t* sizeP, ext_cred_t* cred)
{
  unsigned swap = fsSwap(of->sgP);
  const SectionProducer producers[] = {getOpaqueExtendedAcl, getOpaqueDefaultAcl, xattrSection};
  const int types[] = {SEC_ACCESS_ACL, SEC_DEFAULT_ACL, SEC_XATTRS};
  char* pos = buffer + OPAQUE_ATTR_HDR;
  int left = length - OPAQUE_ATTR_HDR, total = 0;
  Errno rc = E_OK;
  for (int i = 0; i < 3; i++) {
    int len = 0;
    Errno r = producers[i](kop, vfs, node, of, pos + OPAQUE_SEC_HDR, left - OPAQUE_SEC_HDR, &len,
                           cred);
    if (r == E_NOTHING_PRODUCED)
      continue;
    if (r != E_OK && r != E_NOSPC)
      return r;
    if (len == 0)
      continue;
    int size = len + OPAQUE_SEC_HDR;
    if (r == E_OK && size <= left) {
      uint8_t sec[OPAQUE_SEC_HDR];
      putOrdered32(sec, uint32_t(types[i]), swap != 0);
      putOrdered32(sec + 4, uint32_t(size), swap != 0);
      if ((rc = cxiCopyOut(sec, pos, sizeof sec)) != E_OK)
        return rc;
    }
    // Advanced even if the section did not fit; left then goes negative, which stops later
    // sections from being written and is tested after the loop.
    pos += size;
    total += size;
    left -= size;
  }
  if (total != 0)
    total += OPAQUE_ATTR_HDR;
  int32_t out = total;
  // Handed over before the space test, so that the size arrives together with E_NOSPC.
  if ((rc = cxiCopyOut(&out, sizeP, sizeof out)) != E_OK)
    return rc;
  if (left < 0)
    return E_NOSPC;
  if (total == 0)
    return E_OK;
  // Written last, when the total is known and the sections are in place.
  uint8_t hdr[OPAQUE_ATTR_HDR];
  putOrdered32(hdr, OPAQUE_ATTR_MAGIC, swap != 0);
  putOrdered16(hdr + 4, 1, swap != 0);
  putOrdered16(hdr + 6, OPAQUE_ATTR_HDR, swap != 0);
  putOrdered32(hdr + 8, uint32_t(total), swap != 0);
  putOrdered32(hdr + 12, OPAQUE_CHECK_WORD, swap != 0);
  return cxiCopyOut(hdr, buffer, sizeof hdr);
}

// ---------------------------------------------------------------- storing an image

namespace {

constexpr unsigned OPTION_CLEAR_ALL = 0x100;   // the daemon first removes every attribute

// The data-management word of an exported image (first field in bits
// 31-30) in this node's bit order (first field in bits 1-0): two opaque
// codes, the event list (2 bits each), then the read, write and truncate
// event flags and the opaque-attribute flag.
uint32_t dmBitsFromExported(uint32_t x)
{
  // Each field moves by itself because the field order is reversed while the bits inside a field
  // are not. For example 0x06000000 has event list 1 (bits 27-26) and the read flag (bit 25), and
  // becomes 0x10 | 0x40 = 0x50.
  return ((x >> 30) & 3) | ((x >> 28) & 3) << 2 | ((x >> 26) & 3) << 4 | ((x >> 25) & 1) << 6 |
         ((x >> 24) & 1) << 7 | ((x >> 23) & 1) << 8 | ((x >> 22) & 1) << 9;
}

// The first request's option word: everything removed first, and the
// file's data-management flags.
unsigned firstOption(uint32_t dm)
{
  // A table, not a shift, since codes 2 and 3 map to 0x80 and 0x40. For dm 0x50 the code is 1 and
  // bit 6 is set, giving 0x100 | 0x20 | 4 = 0x124.
  static const unsigned kEventList[4] = {0, 0x20, 0x80, 0x40};   // codes 1, 2, 3
  unsigned opt = OPTION_CLEAR_ALL | kEventList[(dm >> 4) & 3];
  if (dm & (1u << 9))
    opt |= 1;
  if (dm & (1u << 7))
    opt |= 2;
  if (dm & (1u << 6))
    opt |= 4;
  if (dm & (1u << 8))
    opt |= 8;
  return opt;
}

// The word by which the daemon keeps the two opaque codes.
int opaqueWord(uint32_t dm) { return 3 + 4 * int(dm & 3) + 16 * int((dm >> 2) & 3); }

// The entries of an image's attribute section, staged, sent in batches.
struct ImageEntries {
  KernelOperation* kop;
  OpenFile* of;
  ext_cred_t* cred;
  unsigned option;
  int word;
  vrxattr recs[MB_XATTR_MAX];
  unsigned char ids[MB_XATTR_MAX];
  int n = 0;

  Errno send(bool last)
  {
    Errno rc = kKVLSetXAttr(kop, of, int(option), n, last ? 1 : 0, ids, recs, word, nullptr);
    // Only the first request may carry the options: a second one with OPTION_CLEAR_ALL would
    // remove what the first had just stored.
    option = 0;
    n = 0;
    return rc;
  }
};

}  // namespace

// Copies the whole section into pool memory once, then checks and sends entries from that copy.
// Batches go out during the walk, so a bad entry after the first 16 returns an error with those 16
// already sent.
Errno putOpaqueXAttrs(KernelOperation* kop, OpenFile* of, char* address, int length,
                      ext_cred_t* cred, unsigned swapped)
{
  // More than a whole attribute block could never be stored.
  if (length < EXT_XATTR_HDR || length > EXT_XATTR_HDR + XATTR_MAX_BLOCK)
    return E_INVAL;
  uint8_t hdr[EXT_XATTR_HDR];
  Errno rc = cxiCopyIn(address, hdr, sizeof hdr);
  if (rc != E_OK)
    return rc;
  bool big = swapped != 0;
  uint32_t count = getOrdered32(hdr + 4, big), dm = getOrdered32(hdr + 8, big);
  // In the other byte order the word's fields also run from the opposite end, so swapping bytes
  // alone is not enough.
  if (big)
    dm = dmBitsFromExported(dm);
  int dataLen = length - EXT_XATTR_HDR;
  Staging stage("putOpaqueXAttrs buffer");
  if (dataLen > 0) {
    if ((rc = stage.need(dataLen)) != E_OK)
      return rc;
    if ((rc = cxiCopyIn(address + EXT_XATTR_HDR, stage.p, size_t(dataLen))) != E_OK)
      return rc;
  }
  bool fsBig = fsSwap(of->sgP) != 0;
  ImageEntries b{kop, of, cred, firstOption(dm), opaqueWord(dm), {}, {}};
  char* d = stage.p;
  uint32_t taken = 0;
  for (int off = 0; off < dataLen && d[off] != 0 && taken < count;) {
    int k = uint8_t(d[off]), app = uint8_t(d[off + 1]);
    int vl = off + xattrValueLenOffset(k);
    // Makes sure the 2-byte length field is inside the section before it is read.
    if (k > XATTR_MAX_KEY || vl + 2 > dataLen)
      return E_VALIDATE;
    int v = xattrGetValueLen(d + vl, swapped);
    if (v > XATTR_MAX_VALUE || off + xattrEntrySize(k, v) > dataLen)
      return E_VALIDATE;
    if ((app == 1 || app == 2) && !isSuperUser(cred))
      return E_PERM;
    // Values of application 2 have an inner layout that depends on byte order; they are converted
    // in the staged copy when the image and the file system differ.
    if (app == 2 && big != fsBig)
      dmSwapAttrValue(k, d + off + 2, v, d + vl + 2);
    // Points into the staging buffer without another copy, so the buffer must live until the last
    // send.
    b.recs[b.n] = vrxattr{d + off + 2, k, d + vl + 2, v};
    b.ids[b.n++] = uint8_t(app);
    off += xattrEntrySize(k, v);
    taken++;
    // A list that ends before its count is stored as far as it goes.
    bool end = taken == count || off >= dataLen || d[off] == 0;
    // For 20 entries this sends 16 unflagged, then 4 flagged as last. Exactly 16 go in one flagged
    // request, because end is worked out first.
    if ((b.n == MB_XATTR_MAX || end) && (rc = b.send(end)) != E_OK)
      return rc;
  }
  return E_OK;
}

// Stores each section as it is reached, then removes the kinds the image did not contain. A
// failure midway leaves the earlier sections stored.
Errno kKVLPutAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* image, ext_cred_t* cred)
{
  bool seen[SEC_LAST + 1] = {};
  if (image != nullptr) {
    uint8_t hdr[OPAQUE_ATTR_HDR];
    Errno rc = cxiCopyIn(image, hdr, sizeof hdr);
    if (rc != E_OK)
      return rc;
    // The two magics are byte reversals of each other, so one read in a fixed order reveals the
    // order of all later fields.
    uint32_t magic = getOrdered32(hdr, false);
    unsigned swapped = magic == OPAQUE_ATTR_MAGIC_SWAPPED ? 1 : 0;
    if (!swapped && magic != OPAQUE_ATTR_MAGIC)
      return E_INVAL;
    int64_t hdrLen = getOrdered16(hdr + 6, swapped), total = getOrdered32(hdr + 8, swapped);
    if (hdrLen < OPAQUE_ATTR_HDR || total < hdrLen)
      return E_INVAL;
    // Uses the header length found in the image, so a header longer than 16 bytes is stepped over.
    char* pos = image + hdrLen;
    int64_t left = total - hdrLen;
    while (left > OPAQUE_SEC_HDR - 1) {
      uint8_t sec[OPAQUE_SEC_HDR];
      if ((rc = cxiCopyIn(pos, sec, sizeof sec)) != E_OK)
        return rc;
      uint32_t type = getOrdered32(sec, swapped), size = getOrdered32(sec + 4, swapped);
      // The size includes the section's own 8-byte header. A smaller one is refused, as a size of
      // 0 would keep the loop in place forever.
      if (size < uint32_t(OPAQUE_SEC_HDR) || size > left)
        return E_INVAL;
      // A repeated section of types 1 to 5 is refused. Types with no handler below, such as 4 and
      // 5, are skipped by their size.
      if (type >= 1 && type <= uint32_t(SEC_LAST)) {
        if (seen[type])
          return E_INVAL;
        seen[type] = true;
      }
      char* data = pos + OPAQUE_SEC_HDR;
      int len = int(size) - OPAQUE_SEC_HDR;
      if (type == uint32_t(SEC_ACCESS_ACL))
        rc = putOpaqueExtendedAcl(kop, vfs, node, of, data, len, cred, swapped);
      else if (type == uint32_t(SEC_DEFAULT_ACL))
        rc = putOpaqueDefaultAcl(kop, vfs, node, of, data, len, cred, swapped);
      else if (type == uint32_t(SEC_XATTRS))
        rc = putOpaqueXAttrs(kop, of, data, len, cred, swapped);
      if (rc != E_OK)
        return rc;
      pos += size;
      left -= size;
    }
    // A remainder of 1 to 7 bytes cannot hold a section header, so the total does not match the
    // sections.
    if (left != 0)
      return E_INVAL;
  }
  Errno rc = E_OK;
  // A null image arrives here with nothing seen, so both ACLs and all attributes are removed.
  if (!seen[SEC_ACCESS_ACL])
    rc = dropOpaqueAcl(kop, vfs, node, of, ACL_KIND_DROP_ACCESS, cred);
  if (rc == E_OK && !seen[SEC_DEFAULT_ACL])
    rc = dropOpaqueAcl(kop, vfs, node, of, ACL_KIND_DROP_DEFAULT, cred);
  // A request with no records, flagged as last, whose only effect is the clearing option.
  if (rc == E_OK && !seen[SEC_XATTRS])
    rc = kKVLSetXAttr(kop, of, int(OPTION_CLEAR_ALL), 0, 1, nullptr, nullptr, 0, cred);
  return rc;
}
