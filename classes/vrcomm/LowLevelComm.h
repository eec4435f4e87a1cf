// This node's own IPv4 interface addresses as the communication layer
// collects them, for the configuration reader's checks of node sections.
#pragma once

#include "classes/vrcomm/IpArray.h"

// The configuration reader's name for llc_my_interfaces.
inline IpArray& llc_local_interfaces = llc_my_interfaces;
