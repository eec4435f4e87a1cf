// What the stripe-group layer asks of this node's recovery log of a file
// system.  Interim until the log is built: each says what it answers now.
#pragma once

#include "classes/basic/Errno.h"

class LogFile;

// Marks the log available with a state.  Interim: 0.
Errno logMarkAvailable(LogFile* lfP, int state);
// Destroys the log object.  Interim: nothing.
void logDestroy(LogFile* lfP);
// Advances the log's tail as far as it goes.  Interim: 0.
Errno logAdvanceTail(LogFile* lfP, int flags);
// StripeGroup::handleLogAlmostFull and handleLogBufferFull, the handlers of
// the log's two exceptions.  Interim: nothing.
