// Interim address parser: answers that parsing is not available.
#include "classes/basic/IpAddr.h"

Errno IpAddr::parse(const char* text)
{
  return E_NOSYS;
}
