// Interim interface collection: answers that it is not available.
#include "classes/vrcomm/LowLevelComm.h"

IpArray llc_local_interfaces;

int IpArray::find(IpAddr a) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].addr.addr == a.addr)
      return i;
  return -1;
}

int llc_init_interfaces()
{
  return E_NOSYS;
}
