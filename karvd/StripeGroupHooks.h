// The hooks that the layers above the stripe group register with it when
// the daemon starts, each layer its own in its own init; programs that build
// file systems of their own (tests, test rigs) register them the same way.
// Inline, so that a program links the inits of those layers and nothing of
// the daemon's start-up.
#pragma once

#include "cfgmgr/SGMgrHooks.h"
#include "fs/cache/FileLayerCalls.h"
#include "log/LogFileCalls.h"
#include "mevrola/MevMdc.h"

// Runs the layers' inits in the order the layers lie (layers.txt), once:
// later calls do nothing, so a test program that replaces a hook after its
// first call keeps its own.
inline void registerStripeGroupHooks()
{
  static const bool registered =
      (logRegisterSGHooks(), fsRegisterSGHooks(), sgMgrRegisterHooks(), mevRegisterSGHooks(), true);
  (void)registered;
}
