// The daemon's extended attributes: the file system's attribute file, whose
// block i holds the attributes of inode i (XAttrFormat.h), read, set and
// cleared under the buffer's lock and logged as record 29 (XAttrRedo.cpp
// replays it).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/LogRecordTypes.h"
#include "fs/names/XAttrFormat.h"
#include "log/LogRecovery.h"

class BufferDesc;
class FileMetadata;
class FSOperation;
class LogFile;
class OpenFile;
class StripeGroup;

// Inode byte 34: besides the summary bit (XAttrFormat.h), the bits that
// setXAttrBits sets for the data-management layer.
constexpr uint8_t XATTR_DM_ATTRS_BIT = 0x04;
// setXAttrBits flags.
constexpr int XB_DM_ATTRS = 1, XB_BIT_10 = 2, XB_BIT_20 = 4, XB_BIT_08 = 8, XB_CTIME = 16,
              XB_EVENTS = 32;
// KVLSetXAttr bits: every attribute of the file goes first.
constexpr int XS_CLEAR_ALL = 0x100;

// The redo of log record type 29 (InitXAttr, in fs/cache/FsStartCalls.h,
// registers it).
Errno RecoverAttrBlock(StripeGroup* sgP, LogRecovery* recP, LogFile* logP, LogRecordType type,
                       long long lsn, int pass, unsigned int* eofP);
Errno ValidateAttrBlock(const char* block, void* arg);

// On the file-system manager: the attribute file's inode number, the file
// made first when the file system has none.
Errno KVLCreateXAttrFile(StripeGroup* sg, int* inodeP);

// KVLSetXAttr (the kernel's request 52) is declared in
// fs/cache/KernelRequests.h, KVLClearXAttrs (a file's destruction) in
// fs/meta/FileMetadataCalls.h.

// The values of n keys of appId of a file given by inode number and
// snapshot, with no cached file (FileMetadata::getAttrs for one that is):
// n groups {const char* key, int key length, char* buffer, int* length},
// the length in the buffer's size, out the value's length or -1 when the
// file has no such attribute.  hasAttrs: the inode's summary bit.
Errno getXAttrs(StripeGroup* sg, int inode, int snapId, unsigned hasAttrs, int appId, int n, ...);

// One attribute of a block: its value copied up to *lengthP bytes, and
// *lengthP its full length (-1 when absent).
Errno xattrGetOne(StripeGroup* sg, BufferDesc* bdP, int appId, const char* key, int keyLen,
                  char* buffer, int* lengthP);
// One change of a block, logged: add or replace, delete one (valueLen <
// 0), delete every entry (keyLen and valueLen < 0).  *emptyP when nothing
// is left; *countP the entries of appId afterwards.
Errno xattrSetOne(StripeGroup* sg, BufferDesc* bdP, int appId, const char* key, int keyLen,
                  const char* value, int valueLen, long long* lsnP, unsigned* emptyP, int* countP);

// The inode's summary bit and the data-management bits, on the file's
// metanode with its inode lock held in a write mode.
uint8_t& xattrInodeBits(FileMetadata* mdP);
void setXAttrSummaryBit(FileMetadata* mdP, unsigned on, long long* lsnP);
void setXAttrBits(FileMetadata* mdP, unsigned summary, int flags, long long* lsnP);

// The data-management layer's reserved opaque attributes (_ZELTQA1 and
// _ZELTQA2, which 1 or 2) stored with a code.
Errno dmSetOpaqueAttrs(OpenFile* ofP, int which, int code);
