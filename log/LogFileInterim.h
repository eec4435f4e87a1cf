// What the stripe-group layer asks of this node's recovery log of a file
// system (log/LogStripeGroup.cpp; marking it available is interim until the
// log's reader is built).
#pragma once

#include "classes/basic/Errno.h"

class LogFile;

// Marks the log available with a state.  Interim: 0.
Errno logMarkAvailable(LogFile* lfP, int state);
// Destroys the log object.
void logDestroy(LogFile* lfP);
// Advances the log's tail as far as it goes.
Errno logAdvanceTail(LogFile* lfP, int flags);
