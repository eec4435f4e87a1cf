// The extended-attribute block (block i of the file system's attribute file
// belongs to inode i), its entries and their walk, shared by the daemon,
// which changes blocks, and the module, which reads them in place.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// Block header: magic (big-endian), version (big-endian), 8 zero bytes;
// the entries follow, packed, then zero bytes.
constexpr uint32_t XATTR_BLOCK_MAGIC = 0xF3BD5631;
constexpr uint32_t XATTR_BLOCK_VERSION = 1;
constexpr int XATTR_HDR_SIZE = 16;
// An attribute block uses at most this many bytes of its file block.
constexpr int XATTR_MAX_BLOCK = 16384;
// Entry: key length (1..254), application id (1..255), key padded to even
// length, 16-bit value length in the file system's byte order, value
// padded to even length.
constexpr int XATTR_MAX_KEY = 254;
constexpr int XATTR_MAX_VALUE = 1022;

// Inode byte 34 (byte 2 of the header's bytes 32 to 39): the summary bit,
// which says the file has an attribute block.
constexpr int XATTR_INODE_BITS = 2;
constexpr uint8_t XATTR_SUMMARY_BIT = 0x02;

// The application ids of Linux's attribute namespaces user., trusted. and
// security., whose names after the prefix are the keys.
constexpr int XATTR_APP_USER = 3, XATTR_APP_TRUSTED = 4, XATTR_APP_SECURITY = 5;
// The direct-I/O attribute that vrchattr -D sets, a user attribute: a
// file whose value has bit 0 of its first byte set opens for direct I/O.
constexpr const char* XATTR_DIO_NAME = "DIRECTIO";
constexpr int XATTR_DIO_NAME_LEN = 8;
constexpr int XATTR_DIO_VALUE_ROOM = XATTR_MAX_VALUE;

// The file system has no extended-attribute file.
constexpr Errno E_NO_XATTR_FILE = 38;

// The attribute operations passed down the internal calls.
enum AttrOp { xattrGet = 0, xattrSet = 1, xattrDel = 2, xattrClear = 3 };
const char* AttrOpName(int op);

// One attribute of a set request (value length negative: delete) or of a
// get request (value length in: the buffer's size; out: the attribute's
// length, -1 when absent).  The same record serves the module's callers.
struct vrxattr {
  char* key;
  int32_t keyLen;
  char* value;
  int32_t valueLen;
};
// A named-attribute request: the attributes' application id, their count
// and their records.
struct vrxattrs {
  int32_t appId;
  int32_t count;
  vrxattr* attrs;
};

inline int xattrEven(int n) { return (n + 1) & ~1; }
inline int xattrEntrySize(int keyLen, int valueLen)
{
  return 4 + xattrEven(keyLen) + xattrEven(valueLen);
}
// Where an entry's value-length field stands, from the entry's start.
inline int xattrValueLenOffset(int keyLen) { return 2 + xattrEven(keyLen); }

// swap: the file system keeps value lengths big-endian (this build is
// little-endian).
int xattrGetValueLen(const char* p, unsigned swap);
void xattrPutValueLen(char* p, int v, unsigned swap);

// Space classes: application id 1 class 1, id 2 class 2, every other id
// class 0; the entries of one class take at most their class's bytes.
int XAttrAppIdToClass(int appId);
int XAttrAppClassSpace(int cls);

// The header of a new block; whether a block's header is good (214 for
// the magic, 236 for the version).
void xattrInitBlock(char* block);
Errno xattrCheckHeader(const char* block);

// Walks the entries of block[0, length): *foundP the offset of the entry
// with exactly this key (length and bytes) and application id, or -1;
// with endP, the walk goes on to the end and *endP is where it stopped (16
// for an empty block); *sameAppCountP counts the entries of appId and
// *sameClassBytesP sums the sizes of its class's entries.  214 for a
// malformed list.
Errno XAttrFind(const char* block, int length, int appId, const char* key, int keyLen,
                unsigned swap, int* foundP, int* endP, int* sameAppCountP, int* sameClassBytesP);

// One change of a block: [off, off + rangeLen), whose first newLen bytes
// got new contents and the rest zeros (rangeLen 0: nothing changed).
struct XAttrChange {
  int off = 0, newLen = 0, rangeLen = 0;
};
// Makes one change in block[0, limit): the value of (appId, key) added or
// replaced, the entry deleted (valueLen < 0), or every entry deleted
// (keyLen < 0).  *emptyP when the block holds nothing afterwards (only
// set, never cleared); *countP the entries of appId left.  7 when a new
// entry does not fit the block or its class's space, or a grown value the
// block; 214 for a malformed block.
Errno xattrApplyChange(char* block, int limit, int appId, const char* key, int keyLen,
                       const char* value, int valueLen, unsigned swap, XAttrChange* changeP,
                       unsigned* emptyP, int* countP);
