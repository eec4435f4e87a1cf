// The extended attributes of a file as the per-file commands reach them:
// the whole-file attribute image (GET_ALL_ATTRS, PUT_ALL_ATTRS and their
// by-inode forms) and the named attributes (GET_XATTR, SET_XATTR).  The
// caller holds the file locked; addresses are the caller's.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
struct ext_cred_t;
struct zeltNode_t;
struct zeltVfsData_t;

// The argument of GET_ALL_ATTRS and PUT_ALL_ATTRS.
struct xattrsparms {
  int32_t version;   // 0
  char* buffer;      // the image
  int32_t length;    // bytes available (GET_ALL_ATTRS)
  int32_t* sizeP;    // receives the image's size (GET_ALL_ATTRS)
};

// The whole-file attribute image: a header, then sections of {type, size
// including the 8-byte section header}.
constexpr uint32_t OPAQUE_ATTR_MAGIC = 0x38B240D3;
constexpr uint32_t OPAQUE_ATTR_MAGIC_SWAPPED = 0xD340B238;
constexpr int OPAQUE_ATTR_HDR = 16, OPAQUE_SEC_HDR = 8, EXT_XATTR_HDR = 16;
constexpr uint32_t OPAQUE_CHECK_WORD = 0x42;
constexpr int SEC_ACCESS_ACL = 1, SEC_DEFAULT_ACL = 2, SEC_XATTRS = 3, SEC_LAST = 5;

// GET_XATTR and SET_XATTR: reqP is the caller's address of a vrxattrs
// request.
Errno kKVLXAttrGet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t* cred);
// Every attribute of the request is absent (a directory with no file behind it).
Errno kKVLXAttrNone(void* reqP);
Errno kKVLXAttrSet(KernelOperation* kop, OpenFile* of, void* reqP, ext_cred_t* cred);
// GET_ALL_ATTRS: the image of the file's ACLs and opaque attributes into
// the caller's buffer; its size into *sizeP (the caller's address), 28
// when the buffer is too small.
Errno kKVLGetAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* buffer, int length, int32_t* sizeP, ext_cred_t* cred);
// PUT_ALL_ATTRS: the file's ACLs and opaque attributes become those of
// the image (null: the file has none).
Errno kKVLPutAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   char* image, ext_cred_t* cred);
