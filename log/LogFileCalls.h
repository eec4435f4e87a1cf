// What the stripe-group layer asks of this node's recovery log of a file
// system (log/LogStripeGroup.cpp).
//
// The log registers with the stripe group, in logRegisterSGHooks, the
// handlers of its two exception kinds (log almost full, log buffer full)
// and its step of a last use's teardown (the log made available and
// destroyed); it takes no hook from the layers above it.
#pragma once

#include "classes/basic/Errno.h"

class LogFile;

// Marks the log available; state is the one the log must be in.
Errno logMarkAvailable(LogFile* lfP, int state);
// Destroys the log object.
void logDestroy(LogFile* lfP);
// Advances the log's tail as far as it goes.
Errno logAdvanceTail(LogFile* lfP, int flags);
// Registers the log's hooks with the stripe-group layer: the handlers of
// the log's two exception kinds and its step of the last use's teardown.
void logRegisterSGHooks();
