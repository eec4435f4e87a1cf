// What the file allocator's reallocation asks of restriping: the disk a
// replica of a block being restriped should move to.  Interim until
// restripe reselection is built: it says what it answers now.
#pragma once

#include "classes/basic/Errno.h"

class BaseStripeMethod;

// The disk for replica replicaIndex now on oldDiskIndex (-1: none), with
// failureGroups as for selectDisk; *errP on failure.  Interim: the replica
// stays where it is.
int reselectDiskForRealloc(BaseStripeMethod* methodP, int oldDiskIndex, int seqLen,
                           int replicaIndex, int* failureGroups, Errno* errP);
