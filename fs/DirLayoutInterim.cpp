// Interim directory layout set-up when a file system opens (weak, so that
// the directory code's definition replaces it).
#include "stripe/SGDescReplica.h"

__attribute__((weak)) Errno dirLayoutInit(void*, StripeGroupDesc*, int) { return E_OK; }
