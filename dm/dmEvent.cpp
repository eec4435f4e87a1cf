// The event elements (see dmEvent.h): wire form, queue copy and the records
// of the get-events buffer.
#include "dm/dmEvent.h"

#include <cstdlib>
#include <cstring>

#include "classes/basic/ByteOrder.h"

namespace {

// Length of the header fillHeader writes: link at 0, type at 8, token at 12, sequence at 28, node
// at 44, data offset at 48 and fixed length at 52. Event data starts right behind it.
constexpr uint32_t HDR = 56;

// Wire fields are written in one fixed order; only the reading side takes a swap flag.
void put32(char* p, uint32_t v) { putOrdered32((unsigned char*)p, v, false); }
void put64(char* p, uint64_t v) { putOrdered64((unsigned char*)p, v, false); }
uint32_t get32(const char* p, unsigned swap) { return getOrdered32((const unsigned char*)p, swap); }
uint64_t get64(const char* p, unsigned swap) { return getOrdered64((const unsigned char*)p, swap); }

// The fields end at byte 20, but a handle takes 24 on the wire, and the offsets in the export and
// import methods count on that. The file system id is copied as raw bytes both ways and never
// swapped.
int putHandle(char* p, const dmFileHandle& h)
{
  std::memcpy(p, h.fsid.word, 8);
  put64(p + 8, h.inode);
  put32(p + 16, h.gen);
  return 24;
}
dmFileHandle getHandle(const char* p, unsigned swap)
{
  dmFileHandle h{};
  std::memcpy(h.fsid.word, p, 8);
  h.inode = get64(p + 8, swap);
  h.gen = get32(p + 16, swap);
  return h;
}

// Record building: the fixed part at 56, the variable bytes behind it.
struct RecordBuilder {
  char* rec;
  uint32_t fixedLen;
  // Starts at the length of the fixed part and grows with each handle or byte string added, so the
  // order of the calls is the order of the bytes in the record.
  uint32_t var;   // running offset from the event data's start
  char* data() { return rec + HDR; }
  // Stores an offset and length at position at of the fixed part. The offset counts from the event
  // data, not from the start of the record.
  void pair(uint32_t at, uint32_t off, uint32_t len)
  {
    std::memcpy(data() + at, &off, 4);
    std::memcpy(data() + at + 4, &len, 4);
  }
  void handle(uint32_t at, const dmFileHandle& h)
  {
    // Global and invalid handles both add no bytes. They differ in the pair: an invalid one has
    // offset 0, a global one the current offset with length 0.
    uint32_t n = dmExportHandle(h, data() + var);
    pair(at, h.isInvalid() ? 0 : var, n);
    var += n;
  }
  void bytes(uint32_t at, const char* p, uint32_t n)
  {
    // p may be null when n is 0, so memcpy is skipped, but the pair is still written.
    if (n)
      std::memcpy(data() + var, p, n);
    pair(at, var, n);
    var += n;
  }
  uint32_t end() const { return HDR + var; }
};

// Must agree with what dmExportHandle returns. recordLen counts with this and fillRecord writes
// with that, so a difference would make records longer or shorter than announced.
uint32_t handleLen(const dmFileHandle& h) { return h.isGlobal() || h.isInvalid() ? 0 : 16; }

// Null is a good result when n is 0; only *ok tells that apart from a failed malloc.
char* dupBytes(const char* data, uint32_t n, bool* ok)
{
  *ok = true;
  if (n == 0)
    return nullptr;
  char* p = static_cast<char*>(std::malloc(n));
  if (p == nullptr)
    *ok = false;
  else
    std::memcpy(p, data, n);
  return p;
}

}  // namespace

// The external handle has 16 bytes: 8 of file system id, 4 of inode and 4 of generation. Only the
// low 32 bits of the inode go in, in a byte order that does not depend on the host, while the
// generation is copied as it lies in memory.
uint32_t dmExportHandle(const dmFileHandle& h, char* out)
{
  if (h.isGlobal() || h.isInvalid())
    return 0;
  std::memcpy(out, h.fsid.word, 8);
  uint32_t lo = (uint32_t)h.inode;
  unsigned char be[4];
  putOrdered32(be, lo, true);
  std::memcpy(out + 8, be, 4);
  std::memcpy(out + 12, &h.gen, 4);
  return 16;
}

dmEventKind dmKindOf(int type)
{
  switch (type) {
    case DM_EVENT_MOUNT: return ekMount;
    case DM_EVENT_READ: case DM_EVENT_WRITE: case DM_EVENT_TRUNCATE: return ekData;
    case DM_EVENT_CANCEL: return ekCancel;
    case DM_EVENT_DESTROY: return ekDestroy;
    case DM_EVENT_USER: return ekUser;
    case DM_EVENT_INVALID: return ekNone;
    // A valid event number not named above counts as a namespace event, so a new type of another
    // kind needs its own case.
    default: return type > 0 && type < DM_EVENT_MAX ? ekNamesp : ekNone;
  }
}

// The caller owns the new element and must expect null for a type that has no class here.
dmEventElement* dmEventElement::make(int type)
{
  switch (dmKindOf(type)) {
    case ekNamesp: return new dmNamespEventElement;
    case ekMount: return new dmMountEventElement;
    case ekData: return new dmDataEventElement;
    case ekDestroy: return new dmDestroyEventElement;
    case ekUser: return new dmUserEventElement;
    default: return nullptr;   // cancel: no box of this node raises it
  }
}

dmEventElement* dmEventElement::fromBox(const MBdmEventbox* box)
{
  dmEventElement* e = make(box->elem.type);
  if (e == nullptr)
    return nullptr;
  // make chose the class from this same type, so the union member copied must follow the same
  // mapping. Names and other variable bytes are not copied here; copyVarData does that.
  e->h = box->elem;
  switch (e->kind()) {
    case ekNamesp: static_cast<dmNamespEventElement*>(e)->f = box->u.ns; break;
    case ekMount: static_cast<dmMountEventElement*>(e)->f = box->u.mt; break;
    case ekData: static_cast<dmDataEventElement*>(e)->f = box->u.de; break;
    case ekUser: static_cast<dmUserEventElement*>(e)->f = box->u.ue; break;
    default: break;
  }
  return e;
}

// The root fields fill bytes 0 to 39. The ROOT_WIRE returned is where each kind puts its own
// fields, and importRoot must read the same offsets.
int dmEventElement::exportRoot(char* b) const
{
  put32(b, (uint32_t)h.type);
  put64(b + 4, h.token.high);
  put64(b + 12, h.token.low);
  put64(b + 20, h.sequence.high);
  put64(b + 28, h.sequence.low);
  put32(b + 36, (uint32_t)h.originNodeNo);
  return ROOT_WIRE;
}

int dmEventElement::importRoot(const char* b, unsigned swap)
{
  h.type = (int32_t)get32(b, swap);
  h.token = {get64(b + 4, swap), get64(b + 12, swap)};
  h.sequence = {get64(b + 20, swap), get64(b + 28, swap)};
  h.originNodeNo = (int32_t)get32(b + 36, swap);
  return ROOT_WIRE;
}

// The record is in host byte order, unlike the wire form. memcpy is used because offsets such as
// 12 and 28 are not aligned for 64-bit values.
void dmEventElement::fillHeader(char* b, uint64_t link, uint32_t fixedLen) const
{
  std::memcpy(b, &link, 8);
  std::memcpy(b + 8, &h.type, 4);
  std::memcpy(b + 12, &h.token, 16);
  std::memcpy(b + 28, &h.sequence, 16);
  std::memcpy(b + 44, &h.originNodeNo, 4);
  uint32_t off = HDR;
  std::memcpy(b + 48, &off, 4);
  std::memcpy(b + 52, &fixedLen, 4);
}

// *alignP brings in the padding the previous record still needs and takes out what this one would
// need. A length of 100 leaves 4, which is charged to the next record, so the last one is never
// padded.
uint32_t dmEventElement::GetLenForGetEvents(int* alignP) const
{
  uint32_t len = recordLen();
  uint32_t total = (uint32_t)*alignP + len;
  *alignP = (int)((8 - len % 8) % 8);
  return total;
}

// Must use the same arithmetic as GetLenForGetEvents, or the records would not fit the length
// computed there. A record of 100 bytes gets link 104, the distance to the next one; the last gets
// 0, which ends the chain.
void dmEventElement::FillGetEventsBuf(char** curP, unsigned isLast, int* alignP) const
{
  char* at = *curP + *alignP;
  uint32_t len = recordLen();
  uint32_t pad = (8 - len % 8) % 8;
  fillRecord(at, isLast ? 0 : len + pad);
  *curP = at + len;
  *alignP = isLast ? 0 : (int)pad;
}

// The named kinds.
dmNamedEventElement::~dmNamedEventElement() { std::free(names); }

// The element owns the copy and its destructor frees it. An existing buffer is not released here,
// so this is meant for an element whose names is still empty.
bool dmNamedEventElement::copyVarData(const char* data)
{
  bool ok;
  names = dupBytes(data, varLen(), &ok);
  return ok;
}

// Namespace events.

int dmNamespEventElement::exportData(char* b) const
{
  // Mode takes 4 bytes and each handle 24, hence 4, 28 and 52, and 64 in all behind the root. Only
  // the lengths of the names are here, not their bytes.
  int o = exportRoot(b);
  put32(b + o, f.mode);
  putHandle(b + o + 4, f.handle1);
  putHandle(b + o + 28, f.handle2);
  put32(b + o + 52, (uint32_t)f.retcode);
  put32(b + o + 56, f.name1Len);
  put32(b + o + 60, f.name2Len);
  return o + 64;
}

int dmNamespEventElement::importData(const char* b, unsigned swap)
{
  int o = importRoot(b, swap);
  f.mode = get32(b + o, swap);
  f.handle1 = getHandle(b + o + 4, swap);
  f.handle2 = getHandle(b + o + 28, swap);
  f.retcode = (int32_t)get32(b + o + 52, swap);
  f.name1Len = get32(b + o + 56, swap);
  f.name2Len = get32(b + o + 60, swap);
  return o + 64;
}

uint32_t dmNamespEventElement::recordLen() const
{
  // 40 is the mode, four offset and length pairs of 8 bytes, and the return code: 4 + 32 + 4.
  return HDR + 40 + handleLen(f.handle1) + handleLen(f.handle2) + varLen();
}

uint32_t dmNamespEventElement::fillRecord(char* b, uint64_t link) const
{
  fillHeader(b, link, 40);
  // Variable bytes begin at 40. With two 16-byte handles the first name lies at 72, and if it has
  // 5 bytes the second lies at 77.
  RecordBuilder r{b, 40, 40};
  std::memcpy(r.data(), &f.mode, 4);
  r.handle(4, f.handle1);
  r.handle(12, f.handle2);
  r.bytes(20, names, f.name1Len);
  // Both names share one buffer, the second right behind the first.
  r.bytes(28, names ? names + f.name1Len : nullptr, f.name2Len);
  std::memcpy(r.data() + 36, &f.retcode, 4);
  return r.end();
}

// Mount events.

int dmMountEventElement::exportData(char* b) const
{
  // Like the namespace form, but a third handle at 52 takes the place of the return code, which
  // moves the name lengths to 76 and 80.
  int o = exportRoot(b);
  put32(b + o, f.mode);
  putHandle(b + o + 4, f.handle1);
  putHandle(b + o + 28, f.handle2);
  putHandle(b + o + 52, f.rootHandle);
  put32(b + o + 76, f.name1Len);
  put32(b + o + 80, f.name2Len);
  return o + 84;
}

int dmMountEventElement::importData(const char* b, unsigned swap)
{
  int o = importRoot(b, swap);
  f.mode = get32(b + o, swap);
  f.handle1 = getHandle(b + o + 4, swap);
  f.handle2 = getHandle(b + o + 28, swap);
  f.rootHandle = getHandle(b + o + 52, swap);
  f.name1Len = get32(b + o + 76, swap);
  f.name2Len = get32(b + o + 80, swap);
  return o + 84;
}

uint32_t dmMountEventElement::recordLen() const
{
  // 44 is the mode and five pairs: 4 + 5 * 8.
  return HDR + 44 + handleLen(f.handle1) + handleLen(f.handle2) + handleLen(f.rootHandle) +
         varLen();
}

uint32_t dmMountEventElement::fillRecord(char* b, uint64_t link) const
{
  fillHeader(b, link, 44);
  RecordBuilder r{b, 44, 44};
  std::memcpy(r.data(), &f.mode, 4);
  r.handle(4, f.handle1);
  r.handle(12, f.handle2);
  r.bytes(20, names, f.name1Len);
  r.bytes(28, names ? names + f.name1Len : nullptr, f.name2Len);
  // The root handle's pair is last in the fixed part, and its bytes go behind the names.
  r.handle(36, f.rootHandle);
  return r.end();
}

// Data events.
int dmDataEventElement::exportData(char* b) const
{
  int o = exportRoot(b);
  putHandle(b + o, f.handle);
  put64(b + o + 24, (uint64_t)f.offset);
  put64(b + o + 32, f.length);
  return o + 40;
}

int dmDataEventElement::importData(const char* b, unsigned swap)
{
  int o = importRoot(b, swap);
  f.handle = getHandle(b + o, swap);
  f.offset = (int64_t)get64(b + o + 24, swap);
  f.length = get64(b + o + 32, swap);
  return o + 40;
}

// The fixed 24 bytes are the handle's pair, the offset and the length. The handle is the only
// variable part.
uint32_t dmDataEventElement::recordLen() const { return HDR + 24 + handleLen(f.handle); }

uint32_t dmDataEventElement::fillRecord(char* b, uint64_t link) const
{
  fillHeader(b, link, 24);
  RecordBuilder r{b, 24, 24};
  r.handle(0, f.handle);
  std::memcpy(r.data() + 8, &f.offset, 8);
  std::memcpy(r.data() + 16, &f.length, 8);
  return r.end();
}

// Destroy events.

int dmDestroyEventElement::exportData(char* b) const
{
  int o = exportRoot(b);
  putHandle(b + o, f.handle);
  // The attribute name is 8 raw bytes, not a number, so neither side swaps it.
  std::memcpy(b + o + 24, f.attrName, 8);
  put32(b + o + 32, f.copyLen);
  return o + 36;
}

int dmDestroyEventElement::importData(const char* b, unsigned swap)
{
  int o = importRoot(b, swap);
  f.handle = getHandle(b + o, swap);
  std::memcpy(f.attrName, b + o + 24, 8);
  f.copyLen = get32(b + o + 32, swap);
  return o + 36;
}

uint32_t dmDestroyEventElement::recordLen() const
{
  // 24 is the handle's pair, the 8-byte attribute name and the pair for the attribute's copy,
  // whose bytes are held in names.
  return HDR + 24 + handleLen(f.handle) + f.copyLen;
}

uint32_t dmDestroyEventElement::fillRecord(char* b, uint64_t link) const
{
  fillHeader(b, link, 24);
  RecordBuilder r{b, 24, 24};
  r.handle(0, f.handle);
  std::memcpy(r.data() + 8, f.attrName, 8);
  r.bytes(16, names, f.copyLen);
  return r.end();
}

// User events.

int dmUserEventElement::exportData(char* b) const
{
  int o = exportRoot(b);
  put32(b + o, f.dataLen);
  return o + 4;
}

int dmUserEventElement::importData(const char* b, unsigned swap)
{
  int o = importRoot(b, swap);
  f.dataLen = get32(b + o, swap);
  return o + 4;
}

// A user event has no pairs; its message follows the header directly. A 10-byte message makes a
// record of 66 bytes, and the next one starts at 72.
uint32_t dmUserEventElement::recordLen() const { return HDR + f.dataLen; }

uint32_t dmUserEventElement::fillRecord(char* b, uint64_t link) const
{
  // The message length goes in as the fixed length, the only place in the record where a reader
  // finds it.
  fillHeader(b, link, f.dataLen);
  if (f.dataLen)
    std::memcpy(b + HDR, names, f.dataLen);
  return HDR + f.dataLen;
}
