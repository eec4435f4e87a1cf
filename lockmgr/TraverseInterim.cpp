// Interim token-domain walk (see the header).
#include "lockmgr/TraverseInterim.h"

__attribute__((weak)) void traverseTokenDomainForTest(TokenDomain*) {}
