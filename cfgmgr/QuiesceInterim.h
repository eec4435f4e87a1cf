// What the stripe-group layer asks of the command service's quiesce of
// operations on every node that mounts a file system.  Interim until the
// command service has it: each says what it answers now.
#pragma once

#include "classes/basic/Errno.h"

// Quiesces (and resumes) file operations on all nodes (-1: every file
// system).  Interim: 0, nothing quiesced.
Errno quiesceOperationsEverywhere(int fsIndex, int flags);
void resumeOperationsEverywhere(int fsIndex, int flags);
