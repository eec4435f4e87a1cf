// Start-up entry points of the file-system configuration and descriptors.
// Their bodies come with the stripe groups; until then each is the least
// that succeeds.
#pragma once

#include "classes/basic/Errno.h"

class StripeGroupCfg {
 public:
  // Interim: 0.
  static Errno init();
};

class StripeGroupDesc {
 public:
  // Interim: 0.
  static Errno init();
};
