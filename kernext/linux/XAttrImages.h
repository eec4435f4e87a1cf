// The extended attributes of a file as the per-file commands reach them:
// the whole-file attribute image (GET_ALL_ATTRS, PUT_ALL_ATTRS and their
// by-inode forms) and the named attributes (GET_XATTR, SET_XATTR).  The
// caller holds the file locked; argument is the command's record.
#pragma once

#include "classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
struct ext_cred_t;
struct zeltNode_t;
struct zeltVfsData_t;

// Interim (XAttrImagesInterim.cpp) until extended attributes are served.
Errno kKVLGetAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   void* argument, ext_cred_t* cred);
Errno kKVLPutAttrs(KernelOperation* kop, zeltVfsData_t* vfs, zeltNode_t* node, OpenFile* of,
                   void* argument, ext_cred_t* cred);
Errno kKVLXAttrGet(KernelOperation* kop, OpenFile* of, void* argument, ext_cred_t* cred);
Errno kKVLXAttrSet(KernelOperation* kop, OpenFile* of, void* argument, ext_cred_t* cred);
