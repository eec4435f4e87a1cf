// Reclaim of token storage when it runs short: of the client side (the
// segment's main pool) or of the token server (the token-manager pool).
// Interim (weak) until the token manager's reclaim is built: nothing to do.
#pragma once

void ReclaimIfNeeded(int level, unsigned int client);
