// Interim start-up of the stripe-group configuration (see StripeGroupInit.h).
#include "stripe/StripeGroupInit.h"

Errno StripeGroupCfg::init() { return E_OK; }
Errno StripeGroupDesc::init() { return E_OK; }
