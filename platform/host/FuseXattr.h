// The FUSE extended-attribute requests (FuseXattr.cpp) and the conversion
// between Linux's attribute form of a POSIX ACL and the module's ACL record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/FuseRequests.h"

namespace host {

void addXattrOperations(fuse_lowlevel_ops* ops);

// What XATTR_CREATE and XATTR_REPLACE in flags make of whether the name
// is there (have: 0, ENODATA, or the error of finding out).
int createReplaceCheck(int flags, int have);

// Linux's user., trusted. and security. attributes (FuseXattrNames.cpp):
// each answers 0 or the errno a program sees.
bool isNamedAttr(const char* name);
int getNamedAttr(void* vfs, cxiNode_t* node, const char* name, std::vector<char>* value,
                 ext_cred_t* cred);
int setNamedAttr(void* vfs, cxiNode_t* node, const char* name, const char* value, size_t size,
                 int flags, ext_cred_t* cred);
int removeNamedAttr(void* vfs, cxiNode_t* node, const char* name, ext_cred_t* cred);
// What a write takes from a regular file whoever writes, as Linux takes it:
// its security.capability.  0 or the errno a program sees.
int dropCapability(void* vfs, cxiNode_t* node);
// The names this caller may see, each ended by a zero byte, appended.
int listNamedAttrs(void* vfs, cxiNode_t* node, std::string* names, ext_cred_t* cred);

// An exported ACL (version 1: the base entries and the named ones) in
// Linux's form, its entries ordered by tag and id: 0, or EIO for a record
// that does not hold what it says.
int exportedToXattr(const uint8_t* acl, int len, std::vector<uint8_t>* out);
// Linux's form of an ACL as the module's record of kind (1 access, 2
// default), unchecked beyond its form: 0 or EINVAL.
int xattrToRecord(const uint8_t* value, size_t size, uint8_t kind, std::vector<uint8_t>* out);

}  // namespace host
