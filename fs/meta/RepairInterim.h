// What the file allocator asks of replica repair: whether a new block's
// replicas leave it readable, and a replacement replica when they do not.
// Interim until replica repair is built: each says what it answers now.
#pragma once

#include "classes/basic/Errno.h"

class Bitmap;
class DiskAddr48;
class StripeGroup;
class fsDiskAddr;

// 0 with *replacedIndexP = -1 when da has a readable replica; otherwise a
// replacement for replica *replacedIndexP in *newP, or an error.
// Interim: 0 and -1, every block is readable.
Errno CheckFsDaAvailability(StripeGroup* sgP, const fsDiskAddr& da, int kind,
                            unsigned acceptRecovering, Bitmap** scratchPP, int* replacedIndexP,
                            DiskAddr48* newP, long long* lsnP);
