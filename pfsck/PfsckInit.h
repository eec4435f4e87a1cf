// Start-up of the checker's RPC service.  The body comes with the checker;
// until then it registers nothing.
#pragma once

// Interim: nothing.
void pfsckInitMH();
