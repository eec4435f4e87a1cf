// IPv4 addresses: 4 bytes in network order (the first byte of the dotted
// form first in memory).  Interim form: parsing is not available yet.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class IpAddr {
 public:
  // A dotted address or a host name; 0 or an error number.
  Errno parse(const char* text);

  uint32_t addr = 0xFFFFFFFFu;
};
