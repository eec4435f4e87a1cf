// Data-management attributes and managed regions of a file: the
// applications' attributes (application id 1), the two opaque one-bit
// attributes kept in the inode, and the regions kept as the attribute
// "region" (application id 2) with their kinds summed up in the inode.
#include <cstdlib>
#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/InodeAttrs.h"
#include "fs/names/XAttrFile.h"

namespace {

// Sets and reads the data-management attributes and regions of one file for the KVL calls at the
// end. After checking its arguments, a call prepares the file with dmPrepareFile, works on its
// FileMetadata and gives it back with dmReleaseFile; a setter can find instead that the call was
// shipped, which ship.sent tells. Opaque names lead to a code in an inode byte, other names to the
// extended attribute calls. The inode's summary byte ties attributes and regions together: its
// DM_SUM_DMATTRS bit gates the reading of application attributes, and its region bits must follow
// the stored list.
constexpr DmLockAs DM_SET_LOCK{olmWrite, LkObj::xw, true, E_BADF};
constexpr DmLockAs DM_GET_LOCK{olmRead, LkObj::ro, false, E_BADF};
constexpr char REGION_KEY[] = "region";
constexpr int REGION_KEY_LEN = 6;

// Gives a reference into the inode, so an assignment through it changes the cached inode at once;
// the caller still has to mark the inode dirty.
uint8_t& summaryOf(FileMetadata* md) { return xattrInodeBits(md); }

// The opaque attribute's 2-bit code (0 absent, 2 value 0, 3 value 1).
int opaqueCode(FileMetadata* md, int which)
{
  // With the byte at 0x58 the first attribute reads 2 (value 0) and the second 3 (value 1).
  const uint8_t b = md->inode.h.bytes32to39[inode_off::dmOpaque - 32];
  return which == 1 ? (b >> 5) & 3 : (b >> 3) & 3;
}

uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

// How many attributes of appId the file has.
int countAttrs(FileMetadata* md, int appId)
{
  int n = 0, copied = 0;
  unsigned keys = 0, values = 0;
  // Null buffers with zero sizes ask for the count alone. A failure counts as one attribute
  // because a bit set needlessly costs a lookup, while a bit wrongly clear hides attributes that
  // exist.
  if (md->getAllAttrs(appId, &n, &copied, nullptr, &keys, nullptr, nullptr, &values, nullptr) !=
      E_OK)
    return 1;   // unknown: keep the bit
  return n;
}

// The attribute layer clears the has-data-management-attributes bit when
// the last attribute of the application id it changed goes; the bit stands
// for both ids, so it comes back while the other id still has one.
void keepDmBit(FileMetadata* md, int changedAppId)
{
  if (summaryOf(md) & DM_SUM_DMATTRS)
    return;
  // If removing the region list cleared the bit while application attributes remain, dmGetOneAttr
  // would answer E_NOENT for them and getAll would leave them out. Hence the other id is counted
  // after a removal.
  int other = changedAppId == DM_APPID_ATTRS ? DM_APPID_RESERVED : DM_APPID_ATTRS;
  if (countAttrs(md, other) > 0)
    setXAttrBits(md, 0, XB_DM_ATTRS, nullptr);
}

// The opaque attribute's code in inode byte 32 (bits 6-5 for the first,
// 4-3 for the second), the change time stamped when asked; the inode goes
// to disk in every case.
Errno setOpaque(OpenFile* ofP, int which, int code, bool setdtime)
{
  FileMetadata* md = &ofP->metadata;
  uint8_t& b = md->inode.h.bytes32to39[inode_off::dmOpaque - 32];
  const int shift = which == 1 ? 5 : 3;
  // Only the two bits of the chosen attribute change. Setting code 3 for the first one in 0x58
  // clears bits 6-5, giving 0x18, and then yields 0x78; the second keeps its code.
  const uint8_t now = uint8_t((b & ~(3 << shift)) | (code & 3) << shift);
  if (now != b)
    b = now;
  if (setdtime)
    (void)fileStampTimes(md, ST_CTIME);
  md->setInodeDirtyAndVerify(0);
  return md->flushFile(0, 0, FLUSH_TO_END);
}

}  // namespace

Errno dmGetOneAttr(FileMetadata* md, const char* name, uint32_t* rlenp, uint32_t buflen, char* buf)
{
  int which = 0;
  if (dmIsOpaqueName(name, &which)) {
    *rlenp = 1;
    if (buflen == 0)
      return E_2BIG;
    int code = opaqueCode(md, which);
    if (code == 0)
      return E_NOENT;
    buf[0] = (char)(code & 1);
    return E_OK;
  }
  // A clear summary bit answers without any lookup, which is why keepDmBit has to keep it right.
  if (!(summaryOf(md) & DM_SUM_DMATTRS))
    return E_NOENT;
  int len = (int)buflen;
  Errno e = md->getAttrs(DM_APPID_ATTRS, 1, name, 8, buf, &len);
  if (e != E_OK)
    return e;
  if (len < 0)
    return E_NOENT;
  *rlenp = (uint32_t)len;
  // The full length is already in *rlenp here, so a caller that gets E_2BIG can come back with a
  // buffer of that size.
  return buflen < (uint32_t)len ? E_2BIG : E_OK;
}

namespace {

// One get-all record at b: name, value, and the offset of the next.
void putAttrRecord(char* b, uint32_t next, const char* key, int keyLen, const char* v, uint32_t vl)
{
  // The link is relative to the start of this record, and 0 ends the list. Bytes 4 to 7 are
  // cleared so that no stale memory reaches the caller, and a key shorter than 8 bytes is padded
  // with blanks.
  std::memcpy(b, &next, 4);
  std::memset(b + 4, 0, 4);
  std::memset(b + 8, ' ', 8);
  std::memcpy(b + 8, key, (size_t)(keyLen < 8 ? keyLen : 8));
  const uint32_t at = DM_ATTRLIST_HDR;
  std::memcpy(b + 16, &at, 4);
  std::memcpy(b + 20, &vl, 4);
  if (vl > 0)
    std::memcpy(b + DM_ATTRLIST_HDR, v, vl);
}

// Owns the four work arrays of getAll, so that each of its early returns frees them; those never
// allocated are null, which free accepts.
struct AttrList {
  char* keys = nullptr;
  char* values = nullptr;
  int* keyLens = nullptr;
  int* valueLens = nullptr;
  ~AttrList()
  {
    std::free(keys);
    std::free(values);
    std::free(keyLens);
    std::free(valueLens);
  }
};

Errno getAll(FileMetadata* md, uint32_t buflen, char* buf, uint32_t* rlenp)
{
  const int op1 = opaqueCode(md, 1), op2 = opaqueCode(md, 2);
  const uint32_t nOpaque = (op1 != 0) + (op2 != 0);
  // An opaque record is 24 bytes of header and 1 of value, 25 in all, and starts at a multiple of
  // 8. Two of them need 32 + 25 = 57 bytes, which is 2 * 25 + 7.
  uint32_t need = nOpaque * 25 + (nOpaque ? 7 : 0);
  AttrList l;
  int n = 0, copied = 0;
  if (summaryOf(md) & DM_SUM_DMATTRS) {
    // Even a record with an empty value takes 24 bytes, so no more than this many can fit. The
    // extra byte or element in each allocation keeps the size above zero when buflen is 0, where
    // malloc may return null.
    const int room = (int)(buflen / 24);
    l.keys = static_cast<char*>(std::malloc(buflen + 1));
    l.values = static_cast<char*>(std::malloc(buflen + 1));
    l.keyLens = static_cast<int*>(std::malloc(sizeof(int) * (size_t)(room + 1)));
    l.valueLens = static_cast<int*>(std::malloc(sizeof(int) * (size_t)(room + 1)));
    if (!l.keys || !l.values || !l.keyLens || !l.valueLens)
      return E_NOMEM;
    n = room;
    unsigned kb = buflen, vb = buflen;
    Errno e = md->getAllAttrs(DM_APPID_ATTRS, &n, &copied, l.keys, &kb, l.keyLens, l.values, &vb,
                              l.valueLens);
    if (e != E_OK)
      return e;
    // This is an upper bound: 24 bytes of header and up to 7 of padding for each record, plus the
    // value bytes. A value of 10 bytes takes align8(34) = 40 and is counted as 41, so the writes
    // below stay within buflen once the test passes.
    need += 31u * (uint32_t)n + vb;
  }
  *rlenp = need;
  if (need > buflen || copied < n)
    return E_2BIG;
  uint32_t at = 0;
  const char *k = l.keys, *v = l.values;
  for (int i = 0; i < copied; i++) {
    const uint32_t vl = (uint32_t)l.valueLens[i];
    const uint32_t size = align8(DM_ATTRLIST_HDR + vl);
    // The opaque records follow the named ones, so the last named record ends the chain only when
    // neither opaque attribute is present.
    const bool last = i == copied - 1 && nOpaque == 0;
    putAttrRecord(buf + at, last ? 0 : size, k, l.keyLens[i], v, vl);
    k += l.keyLens[i];
    v += vl;
    at += size;
  }
  const int codes[2] = {op1, op2};
  const char* names[2] = {"_ZELTQA1", "_ZELTQA2"};
  for (int w = 0; w < 2; w++) {
    if (codes[w] == 0)
      continue;
    const char byte = (char)(codes[w] & 1);
    // The first opaque record links on only if the second exists. Its step of 32 is 25 rounded up
    // to a multiple of 8.
    const bool more = w == 0 && op2 != 0;
    putAttrRecord(buf + at, more ? 32 : 0, names[w], 8, &byte, 1);
    at += 32;
  }
  return E_OK;
}

Errno setRegions(FileMetadata* md, uint32_t nelem, const dm_region* regions)
{
  uint32_t kinds = 0;
  for (uint32_t i = 0; i < nelem; i++)
    kinds |= regions[i].rg_flags;
  const int bits = (kinds & DM_REGION_READ ? XB_BIT_20 : 0) |
                   (kinds & DM_REGION_WRITE ? XB_BIT_10 : 0) |
                   (kinds & DM_REGION_TRUNCATE ? XB_BIT_08 : 0);
  Errno e;
  if (nelem > 0) {
    // The stored form is big-endian whatever the host is. The zero fill matters: the loop writes
    // 20 bytes of each element, and the rest must not carry stack contents to disk. The bound on
    // nelem is checked by KVLdmSetRegion.
    unsigned char v[DM_MAX_REGIONS * sizeof(dm_region)] = {};
    for (uint32_t i = 0; i < nelem; i++) {
      unsigned char* r = v + i * sizeof(dm_region);
      putBE64(r, (uint64_t)regions[i].rg_offset);
      putBE64(r + 8, regions[i].rg_size);
      putBE32(r + 16, regions[i].rg_flags);
    }
    e = md->setAttrs(DM_APPID_RESERVED, bits | XB_DM_ATTRS, 1, REGION_KEY, REGION_KEY_LEN,
                     reinterpret_cast<char*>(v), (int)(nelem * sizeof(dm_region)));
  } else {
    // An empty list is kept as no attribute at all, the length -1 standing for removal; getRegions
    // treats a stored value of length 0 as damage.
    e = md->setAttrs(DM_APPID_RESERVED, 0, 1, REGION_KEY, REGION_KEY_LEN, nullptr, -1);
    if (e == E_OK)
      keepDmBit(md, DM_APPID_RESERVED);
  }
  if (e != E_OK)
    return e;
  uint8_t& s = summaryOf(md);
  const uint8_t keep = uint8_t((kinds & DM_REGION_READ ? DM_SUM_READ : 0) |
                               (kinds & DM_REGION_WRITE ? DM_SUM_WRITE : 0) |
                               (kinds & DM_REGION_TRUNCATE ? DM_SUM_TRUNCATE : 0));
  // The region bits are replaced as a group, so kinds that the new list lacks go away, while the
  // other bits of the byte stay as they are.
  const uint8_t now = uint8_t((s & ~DM_SUM_REGIONS) | keep);
  if (now != s) {
    s = now;
    md->setInodeDirtyAndVerify(0);
  }
  // Other nodes decide on data events from what the disk says.
  return md->flushFile(0, 0, FLUSH_TO_END);
}

Errno getRegions(FileMetadata* md, uint32_t nelem, dm_region* regions, uint32_t* nelemp)
{
  unsigned char v[DM_MAX_REGIONS * sizeof(dm_region)];
  int len = (int)sizeof v;
  *nelemp = 0;
  Errno e = md->getAttrs(DM_APPID_RESERVED, 1, REGION_KEY, REGION_KEY_LEN,
                         reinterpret_cast<char*>(v), &len);
  if (e != E_OK || len < 0)
    return e;
  // A value no set can have written is damage, not a region list.
  if (len == 0 || len > (int)sizeof v || len % (int)sizeof(dm_region) != 0)
    return E_VALIDATE;
  *nelemp = (uint32_t)len / sizeof(dm_region);
  // Too small an array is no error: the count is returned and nothing is copied. With 3 regions
  // stored and nelem 2, *nelemp is 3, and the caller must compare it with nelem before reading
  // regions.
  if (nelem < *nelemp)
    return E_OK;
  for (uint32_t i = 0; i < *nelemp; i++) {
    const unsigned char* r = v + i * sizeof(dm_region);
    regions[i] = dm_region{(int64_t)getBE64(r), getBE64(r + 8), getBE32(r + 16), 0};
  }
  return E_OK;
}

}  // namespace

Errno dmSetOpaqueAttrs(OpenFile* ofP, int which, int code)
{
  // Code 1 has no meaning in the 2-bit field; only 0, 2 and 3 are stored. The file is already open
  // here, so nothing is prepared or released. This definition takes precedence at link time over
  // the weak one in DmAttrsInterim.cpp.
  if ((which != 1 && which != 2) || code == 1 || code < 0 || code > 3)
    return E_INVAL;
  return setOpaque(ofP, which, code, false);
}

Errno KVLdmSetDmattr(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, const char* name,
                     const char* buf, uint32_t buflen, int setdtime, unsigned shipped)
{
  int which = 0;
  const bool opaque = dmIsOpaqueName(name, &which);
  // An opaque value is a single byte of 0 or 1, or empty to remove the attribute. The byte is read
  // only when buflen is 1, so buf may be null for a removal.
  if (opaque && (buflen > 1 || (buflen == 1 && (unsigned char)buf[0] > 1)))
    return E_2BIG;
  if (!opaque && buflen > DM_MAX_ATTR_VALUE)
    return E_INVAL;
  DmShipCall ship(DMF_SET_DMATTR, sid, token, handle);
  ship.record.bytes(name, 8);
  ship.record.u64(buflen);
  ship.record.u32((uint32_t)setdtime);
  ship.close();
  ship.record.bytes(buf, buflen);
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_EXCL, DM_SET_LOCK, shipped, &pf, &ship);
  // A shipped call has already had its effect and left no file prepared here, so it returns
  // without dmReleaseFile, just as a failure does.
  if (e != E_OK || ship.sent)
    return e;
  FileMetadata* md = &pf.of->metadata;
  if (opaque) {
    // The value byte 0 becomes code 2 and 1 becomes code 3; no bytes at all become 0, absent.
    e = setOpaque(pf.of, which, buflen == 0 ? 0 : 2 + buf[0], setdtime != 0);
  } else {
    const int bits = (buflen ? XB_DM_ATTRS : 0) | (setdtime ? XB_CTIME : 0);
    e = md->setAttrs(DM_APPID_ATTRS, bits, 1, name, 8, buf, buflen ? (int)buflen : -1);
    if (e == E_OK && buflen == 0)
      keepDmBit(md, DM_APPID_ATTRS);
  }
  dmReleaseFile(&pf);
  return e;
}

Errno KVLdmGetDmattr(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, const char* name,
                     char* buf, uint32_t buflen, uint32_t* rlenp)
{
  *rlenp = 0;
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_SHARED, DM_GET_LOCK, 0, &pf);
  if (e != E_OK)
    return e;
  e = dmGetOneAttr(&pf.of->metadata, name, rlenp, buflen, buf);
  dmReleaseFile(&pf);
  return e;
}

Errno KVLdmGetAllDmattr(dm_sessid_t sid, dmFileHandle handle, dm_scalar128 token, uint32_t buflen,
                        char* buf, uint32_t* rlenp)
{
  *rlenp = 0;
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_SHARED, DM_GET_LOCK, 0, &pf);
  if (e != E_OK)
    return e;
  e = getAll(&pf.of->metadata, buflen, buf, rlenp);
  dmReleaseFile(&pf);
  return e;
}

Errno KVLdmSetRegion(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, uint32_t nelem,
                     const dm_region* regions, uint32_t* exactflagp, unsigned shipped)
{
  *exactflagp = 0;
  // The reader of the attribute takes at most this many.
  if (nelem > DM_MAX_REGIONS)
    return E_2BIG;
  // Flags outside the three kinds are refused before shipping or storing, since setRegions has
  // summary bits for these three only.
  for (uint32_t i = 0; i < nelem; i++)
    if (regions[i].rg_offset < 0 ||
        (regions[i].rg_flags & ~(DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE)))
      return E_INVAL;
  DmShipCall ship(DMF_SET_REGION, sid, token, handle);
  ship.record.u32(nelem);
  ship.close();
  for (uint32_t i = 0; i < nelem; i++) {
    ship.record.u64((uint64_t)regions[i].rg_offset);
    ship.record.u64(regions[i].rg_size);
    ship.record.u32(regions[i].rg_flags);
    ship.record.u32(0);
  }
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_EXCL, DM_SET_LOCK, shipped, &pf, &ship);
  if (e == E_OK && ship.sent) {
    // The flag comes from the reply, and a reply too short to hold it is an error.
    DmReader r(ship.reply.data(), (uint32_t)ship.reply.size(), false);
    *exactflagp = r.u32();
    return r.ok() ? E_OK : E_INVAL;
  }
  if (e != E_OK)
    return e;
  e = setRegions(&pf.of->metadata, nelem, regions);
  if (e == E_OK)
    *exactflagp = 1;
  dmReleaseFile(&pf);
  return e;
}

Errno KVLdmGetRegion(dm_sessid_t sid, dm_scalar128 token, dmFileHandle handle, uint32_t nelem,
                     dm_region* regions, uint32_t* nelemp)
{
  *nelemp = 0;
  DmPreparedFile pf;
  Errno e = dmPrepareFile(sid, token, handle, DM_RIGHT_SHARED, DM_GET_LOCK, 0, &pf);
  if (e != E_OK)
    return e;
  e = getRegions(&pf.of->metadata, nelem, regions, nelemp);
  dmReleaseFile(&pf);
  return e;
}
