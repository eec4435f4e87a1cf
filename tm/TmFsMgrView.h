// What the token manager needs to know of a file system's manager: whether
// this node manages the file system, and which nodes mount it.  The
// file-system manager records both as it registers mounts; until it does,
// whoever drives the token manager (the recovery driver or a test) states
// them here.
#pragma once

#include <cstdint>

class StripeGroup;

// Records that this node manages SGP and that DESTS (this node included)
// mount it; N < 0 forgets the file system.
void tmSgSetMountDests(StripeGroup* sgP, const int32_t* dests, int n);
// Whether this node manages the file system.
bool tmSgIsManagerHere(StripeGroup* sgP);
// When this node is the file system's manager, the nodes that mount it
// (StripeGroup::getAllMountDests), at most MAX; else 0.
int tmSgGetAllMountDests(StripeGroup* sgP, int32_t* dests, int max);
