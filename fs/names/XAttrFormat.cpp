// The extended-attribute block's header, value lengths, space classes and
// the walk of its entries (see XAttrFormat.h).
#include "fs/names/XAttrFormat.h"

#include <algorithm>
#include <cstring>

#include "classes/basic/ByteOrder.h"

// Reads and edits the packed entry list of one attribute block in memory, with no locking, logging
// or disk access. XAttrFind walks and checks the list and gathers what a change needs: the entry's
// offset, the end of the list and the totals. xattrApplyChange builds on that walk, refuses what
// does not fit before it writes a byte, then edits in place and reports the changed range. A zero
// key length ends the list, so edits that shrink it must zero the bytes they give up.
const char* AttrOpName(int op)
{
  switch (op) {
    case xattrGet: return "Get";
    case xattrSet: return "Set";
    case xattrDel: return "Del";
    case xattrClear: return "Clear";
    default: return "Invalid";
  }
}

int xattrGetValueLen(const char* p, unsigned swap)
{
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return swap ? getBE16(u) : getLE16(u);
}

void xattrPutValueLen(char* p, int v, unsigned swap)
{
  auto* u = reinterpret_cast<uint8_t*>(p);
  if (swap)
    putBE16(u, uint16_t(v));
  else
    putLE16(u, uint16_t(v));
}

int XAttrAppIdToClass(int appId) { return appId == 1 ? 1 : appId == 2 ? 2 : 0; }

// The space is for whole entries with lengths and padding: a 5-byte key with a 3-byte value uses 4
// + 6 + 4 = 14 bytes. An unknown class gets 0.
int XAttrAppClassSpace(int cls)
{
  static const int space[3] = {8208, 7168, 1008};
  return cls >= 0 && cls < 3 ? space[cls] : 0;
}

// Writes the 16 header bytes alone. The byte behind them must already be zero for the block to
// read as empty.
void xattrInitBlock(char* block)
{
  auto* u = reinterpret_cast<uint8_t*>(block);
  std::memset(u, 0, XATTR_HDR_SIZE);
  putBE32(u, XATTR_BLOCK_MAGIC);
  putBE32(u + 4, XATTR_BLOCK_VERSION);
}

Errno xattrCheckHeader(const char* block)
{
  const auto* u = reinterpret_cast<const uint8_t*>(block);
  if (getBE32(u) != XATTR_BLOCK_MAGIC)
    return E_VALIDATE;
  if (getBE32(u + 4) != XATTR_BLOCK_VERSION)
    return E_FORMAT;
  return E_OK;
}

Errno XAttrFind(const char* block, int length, int appId, const char* key, int keyLen,
                unsigned swap, int* foundP, int* endP, int* sameAppCountP, int* sameClassBytesP)
{
  const auto* u = reinterpret_cast<const uint8_t*>(block);
  int cls = XAttrAppIdToClass(appId);
  int found = -1, count = 0, classBytes = 0;
  int off = XATTR_HDR_SIZE;
  // A completely full block has no zero byte at its end, so the length is a second way to stop.
  while (off < length && u[off] != 0) {
    int k = u[off], app = u[off + 1];
    int vl = off + xattrValueLenOffset(k);
    // Tested before the value length is read, as that field could itself lie past the end.
    if (k > XATTR_MAX_KEY || vl + 2 > length)
      return E_VALIDATE;
    int v = xattrGetValueLen(block + vl, swap);
    int size = xattrEntrySize(k, v);
    if (v > XATTR_MAX_VALUE || off + size > length)
      return E_VALIDATE;
    if (app == appId)
      count++;
    if (XAttrAppIdToClass(app) == cls)
      classBytes += size;
    // Keys are compared over their whole length: binary keys may hold
    // zero bytes.
    if (found < 0 && k == keyLen && app == appId && std::memcmp(u + off + 2, key, size_t(k)) == 0) {
      // Without endP the walk stops here, so entries behind the match are neither checked nor
      // counted.
      found = off;
      if (endP == nullptr)
        break;
    }
    off += size;
  }
  *foundP = found;
  if (endP != nullptr)
    *endP = off;
  if (sameAppCountP != nullptr)
    *sameAppCountP = count;
  if (sameClassBytesP != nullptr)
    *sameClassBytesP = classBytes;
  return E_OK;
}

namespace {

void writeValue(char* p, const char* value, int valueLen, unsigned swap)
{
  xattrPutValueLen(p, valueLen, swap);
  std::memcpy(p + 2, value, size_t(valueLen));
  // The padding byte is zeroed so that no old content stays in the block or its log record.
  if (valueLen & 1)
    p[2 + valueLen] = 0;
}

}  // namespace

Errno xattrApplyChange(char* b, int limit, int appId, const char* key, int keyLen, const char* value,
                  int valueLen, unsigned swap, XAttrChange* c, unsigned* emptyP, int* countP)
{
  int found, end, count, classBytes;
  // A negative key length is passed as 0, which matches no entry, so the walk just finds the end
  // and the totals.
  Errno e = XAttrFind(b, limit, appId, key, std::max(keyLen, 0), swap, &found, &end, &count,
                      &classBytes);
  if (e != E_OK)
    return e;
  *countP = count;
  if (keyLen < 0) {   // every entry
    *c = XAttrChange{XATTR_HDR_SIZE, 0, end - XATTR_HDR_SIZE};
    std::memset(b + XATTR_HDR_SIZE, 0, size_t(c->rangeLen));
    *emptyP = 1;
    *countP = 0;
    return E_OK;
  }
  if (valueLen < 0) {   // one entry
    // *c keeps its rangeLen of 0, which tells the caller that nothing changed.
    if (found < 0)
      return E_OK;
    int size = xattrEntrySize(keyLen, xattrGetValueLen(b + found + xattrValueLenOffset(keyLen), swap));
    // With entries at 16 (14 bytes) and 30 (20 bytes), deleting the first moves 20 bytes down to
    // 16 and zeros 36 to 49; the change is {16, 20, 34}.
    int behind = end - (found + size);
    *c = XAttrChange{found, behind, behind + size};
    std::memmove(b + found, b + found + size, size_t(behind));
    std::memset(b + found + behind, 0, size_t(size));
    *countP = count - 1;
    *emptyP = found == XATTR_HDR_SIZE && behind == 0;
    return E_OK;
  }
  if (found < 0) {   // a new entry at the end
    int size = xattrEntrySize(keyLen, valueLen);
    if (end + size > limit || size + classBytes > XAttrAppClassSpace(XAttrAppIdToClass(appId)))
      return E_2BIG;
    char* p = b + end;
    p[0] = char(keyLen);
    p[1] = char(appId);
    std::memcpy(p + 2, key, size_t(keyLen));
    if (keyLen & 1)
      p[2 + keyLen] = 0;
    writeValue(p + xattrValueLenOffset(keyLen), value, valueLen, swap);
    *c = XAttrChange{end, size, size};
    *countP = count + 1;
    return E_OK;
  }
  // A new value in place; the entries behind move when its padded size
  // changes.
  int vl = found + xattrValueLenOffset(keyLen);
  // Padded sizes are compared, so a value going from 5 to 6 bytes moves nothing.
  int oldSize = xattrEven(xattrGetValueLen(b + vl, swap)), newSize = xattrEven(valueLen);
  int behind = end - (vl + 2 + oldSize);
  if (newSize > oldSize && end + newSize - oldSize > limit)
    return E_2BIG;
  if (newSize != oldSize)
    std::memmove(b + vl + 2 + newSize, b + vl + 2 + oldSize, size_t(behind));
  // The bytes given up at the old end are cleared, or the walk would take them for another entry.
  if (oldSize > newSize)
    std::memset(b + end - (oldSize - newSize), 0, size_t(oldSize - newSize));
  writeValue(b + vl, value, valueLen, swap);
  // The moved entries count as new bytes. Shrinking a value from 10 to 4 bytes with 20 bytes
  // behind it gives newLen 26 and rangeLen 32.
  int newLen = 2 + newSize + (newSize != oldSize ? behind : 0);
  *c = XAttrChange{vl, newLen, newLen + std::max(0, oldSize - newSize)};
  return E_OK;
}
