// What the stripe-group layer asks of the metadata controller for the
// outside shared-storage clients.  Interim until it is built.
#pragma once

// StripeGroup::startMevrolaMdc.  Interim: 109, no configuration made.
// Destroys a configuration.  Interim: nothing.
void mevMdcConfigDestroy(void* configP);
