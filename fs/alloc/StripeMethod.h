// The stripe methods a file system can choose for new blocks, with the names
// that traces and dumps print for them.
#pragma once

enum StripeMethod : int {
  StripeRestricted = 0,
  StripeBalancedRandom = 1,
  StripeRandom = 2,
  StripeRoundRobin = 3,
  StripeBalancedRoundRobin = 4,
  StripeBalancedRandomCapacity = 5,
};

// "??" for a value outside the list.
const char* stripeMethodName(int method);
