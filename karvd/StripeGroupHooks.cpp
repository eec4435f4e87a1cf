// The layers' stripe-group hooks, registered in the order the layers lie.
#include "karvd/StripeGroupHooks.h"

#include "cfgmgr/SGMgrHooks.h"
#include "log/LogFileCalls.h"

namespace {

bool registerAll()
{
  logRegisterSGHooks();
  sgMgrRegisterHooks();
  return true;
}

}  // namespace

void registerStripeGroupHooks()
{
  static const bool registered = registerAll();
  (void)registered;
}
