// The choice of worker nodes for the parallel jobs of administrative
// commands: every other node, the other mounting nodes, or a given list.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;

enum WhichNodes : int { WhichNodesMount = 0, WhichNodesAll = 1, WhichNodesList = 2 };
constexpr int PITMaxNodes = 1024;

// nodes holds PITMaxNodes entries; this node and repeats are left out.
Errno PIT_getNodes(StripeGroup* sg, WhichNodes which, int* nP, int32_t* nodes, const char* list,
                   int cmdFd);
Errno ParseNodeList(int cmdFd, const char* list, int32_t* nodes, int* nP);
