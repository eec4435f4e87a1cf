// The module's extended attributes: the reader of a file's attribute block
// straight from the daemon's buffer pool (XAttrAccess), the named-attribute
// commands GET_XATTR and SET_XATTR, and the whole-file attribute image of
// GET_ALL_ATTRS and PUT_ALL_ATTRS.  Every change goes to the daemon.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/names/XAttrFormat.h"
#include "kernext/KernelBlocks.h"
#include "kernext/KernelFileLock.h"
#include "kernext/KernelNode.h"
#include "kernext/MountRecord.h"
#include "kernext/linux/XAttrImages.h"
#include "platform/host/Cxi.h"

class KernelOperation;
class OpenFile;
class StripeGroup;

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

// Section 3 of the image: the entries of every application id but the
// data-management ones (1 and 2), as stored.
Errno getOpaqueXAttrs(KernelOperation* kop, OpenFile* of, int flags, char* address, int space,
                      int* lengthP);
// Stores section 3 of an image (length bytes at the caller's address):
// every attribute of the file is replaced by the section's.
Errno putOpaqueXAttrs(KernelOperation* kop, OpenFile* of, char* address, int length,
                      ext_cred_t* cred, unsigned swapped);
