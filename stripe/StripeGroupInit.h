// Start-up entry points of the file-system configuration and descriptors.
// Their bodies come with the stripe groups; until then each is the least
// that succeeds.
#pragma once

#include "classes/basic/Errno.h"
#include "stripe/StripeGroupDesc.h"

class StripeGroup;

class StripeGroupCfg {
 public:
  // Interim: 0.
  static Errno init();
  // Finds the file system by name and pins it (*sgPP); 0 or an error.
  // Interim: no file system is configured yet, 2 (ENOENT).
  static Errno useStripeGroup(const char* name, StripeGroup** sgPP);
  // Releases a file system pinned by useStripeGroup.  Interim: nothing.
  static void EndUse(StripeGroup* sgP);
  // Two-node operation: runs the two-node-down script when the last node
  // of the pair exits (defined with two-node operation).
  static void HandleLastNodeExit();
};
