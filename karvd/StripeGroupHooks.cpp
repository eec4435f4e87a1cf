// The layers' stripe-group hooks, registered in the order the layers lie.
#include "karvd/StripeGroupHooks.h"

#include "cfgmgr/SGMgrHooks.h"
#include "fs/cache/FileLayerCalls.h"
#include "log/LogFileCalls.h"
#include "mevrola/MevMdc.h"

namespace {

bool registerAll()
{
  logRegisterSGHooks();
  fsRegisterSGHooks();
  sgMgrRegisterHooks();
  mevRegisterSGHooks();
  return true;
}

}  // namespace

void registerStripeGroupHooks()
{
  static const bool registered = registerAll();
  (void)registered;
}
