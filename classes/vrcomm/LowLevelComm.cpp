// Interim interface collection: answers that it is not available.  Weak, so
// that the low-level communication layer replaces it.
#include "classes/vrcomm/LowLevelComm.h"

__attribute__((weak)) IpArray llc_local_interfaces;

__attribute__((weak)) int IpArray::find(IpAddr a) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].addr == a)
      return i;
  return -1;
}

__attribute__((weak)) int llc_init_interfaces()
{
  return E_NOSYS;
}
