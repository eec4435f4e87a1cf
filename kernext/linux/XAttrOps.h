// The module's extended attributes: the reader of a file's attribute block
// straight from the daemon's buffer pool (XAttrAccess), the named-attribute
// commands GET_XATTR and SET_XATTR, and the whole-file attribute image of
// GET_ALL_ATTRS.  Every change goes to the daemon.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/XAttrFormat.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "platform/host/Cxi.h"

class KernelOperation;
class OpenFile;
class StripeGroup;

// The whole-file attribute image: a header, then sections of {type, size
// including the 8-byte section header}.
constexpr uint32_t OPAQUE_ATTR_MAGIC = 0x38B240D3;
constexpr uint32_t OPAQUE_ATTR_MAGIC_SWAPPED = 0xD340B238;
constexpr int OPAQUE_ATTR_HDR = 16, OPAQUE_SEC_HDR = 8, EXT_XATTR_HDR = 16;
constexpr uint32_t OPAQUE_CHECK_WORD = 0x42;
constexpr int SEC_ACCESS_ACL = 1, SEC_DEFAULT_ACL = 2, SEC_XATTRS = 3;

// The argument of GET_ALL_ATTRS and PUT_ALL_ATTRS.
struct xattrsparms {
  int32_t version;   // 0
  char* buffer;      // the image
  int32_t length;    // bytes available (GET_ALL_ATTRS)
  int32_t* sizeP;    // receives the image's size (GET_ALL_ATTRS)
};

// One read of a file's attribute block: prepare, getdata or getattr, and
// cleanup on every path after prepare.
class XAttrAccess {
 public:
  KernelOperation* kop = nullptr;
  StripeGroup* sgP = nullptr;
  int xattrInode = -1;
  OpenFile* xfP = nullptr;
  WhatLocked wl{};
  MetaFileBlock blk;
  cxiMapState_t map{};
  bool mapped = false;
  int64_t blockIndex = -1;
  bool noAttrs = false;

  Errno prepare(KernelOperation* kop, OpenFile* of);
  // The block's valid bytes, mapped; length 0 when the file has none.
  Errno getdata(const char** dataP, int* lengthP);
  // The value of (appId, name); length -1 when absent.
  Errno getattr(int appId, const char* name, int nameLen, const char** valueP, int* lengthP);
  void cleanup();
};

// GET_XATTR and SET_XATTR on a locked file: reqP is the caller's address of
// a vrxattrs request.
Errno kKVLXAttrGet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t* cred);
Errno kKVLXAttrSet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t* cred);
// GET_ALL_ATTRS: the image of the file's ACLs and opaque attributes into
// the caller's buffer; its size into *sizeP (the caller's address), 28
// when the buffer is too small.
Errno kKVLGetAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* buffer, int length, int32_t* sizeP, ext_cred_t* cred);
// Section 3 of the image: the entries of every application id but the
// data-management ones (1 and 2), as stored.
Errno getOpaqueXAttrs(KernelOperation* kop, OpenFile* of, int flags, char* address, int space,
                      int* lengthP);

// The per-file commands of the user library's call (slot 24); the
// attribute commands are served.
constexpr int FATTR_GET_ALL_ATTRS = 27, FATTR_PUT_ALL_ATTRS = 28, FATTR_GET_XATTR = 30,
              FATTR_SET_XATTR = 31;
int zeltFattr(zeltVfsData_t* vfs, zeltNode_t* node, KARVVInfo* vinfo, int openFlags, int code,
              void* a1, void* a2, ext_cred_t* cred);
