// Interim start-up of the stripe-group configuration (see StripeGroupInit.h).
#include "stripe/StripeGroupInit.h"

Errno StripeGroupCfg::init() { return E_OK; }
Errno StripeGroupCfg::useStripeGroup(const char*, StripeGroup** sgPP)
{
  *sgPP = nullptr;
  return E_NOENT;
}
void StripeGroupCfg::EndUse(StripeGroup*) {}
