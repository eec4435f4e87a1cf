// The node's table of file systems: StripeGroupCfg_nStripeGroups slots, an
// empty slot null.  The stripe-group layer fills it when it configures a
// file system; the cluster code walks it (disk leases, takeover, the dump).
#pragma once

class StripeGroup;

extern int StripeGroupCfg_nStripeGroups;
extern StripeGroup** StripeGroupCfg_stripeGroupP;
