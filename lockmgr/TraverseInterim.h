// The walk of a token domain's cached objects that the console's
// "traverse" test prints.  Interim (weak) until token traversal is built:
// prints nothing between the begin and end lines.
#pragma once

class TokenDomain;

void traverseTokenDomainForTest(TokenDomain* domain);
