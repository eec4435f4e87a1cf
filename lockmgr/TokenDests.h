// The nodes that hold an object's token (see TokenDests.cpp).
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "lockmgr/CacheObj.h"

class TokenClass;

// The holders' node addresses; this node only with includeSelf.
Errno GetTokenDests(TokenClass* tcP, ObjKey key, unsigned short type, uint32_t* dests, int* countP,
                    unsigned includeSelf);
// The holders after a node failure; count -1: nothing is to be sent.
Errno GetCURecovDests(TokenClass* tcP, unsigned flag, int node, const ObjKey& key, unsigned short type,
                      uint32_t* dests, int* countP);
