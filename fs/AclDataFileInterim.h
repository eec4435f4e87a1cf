// What a file's access checks ask of the file system's ACL data file before
// it is built.  Interim (weak) until then: each says what it answers now.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;

// The stored ACL of index aclIndex into buf (at most bufLen bytes): its
// length and whether its byte order differs from this node's.  Interim:
// 109, no ACL can be read.
Errno aclDataFileRead(StripeGroup* sg, uint32_t aclIndex, uint8_t* buf, int bufLen, int* lenP,
                      bool* swapP);
// Stores an ACL image (this node's byte order) and gives its index.
// Interim: 109, nothing stored.
Errno aclDataFileStore(StripeGroup* sg, const uint8_t* image, int len, uint32_t* indexP);
