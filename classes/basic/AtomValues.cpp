// Reading and storing the shared 64-bit values under the atomic-variable lock.
#include "classes/basic/AtomValues.h"

#include "classes/basic/Atomvar.h"
#include "logger/Assert.h"

AtomInodeTimeValue::operator HiResTime() const
{
  unsigned int s, ns;
  if (AVP != nullptr) {
    AVP->acquire();
    s = seconds;
    ns = nanoseconds;
    AVP->accessCount += 1;
    AVP->release();
  } else {
    s = seconds;
    ns = nanoseconds;
  }
  return HiResTime(s, ns);
}

void AtomInt64::setval(long long v)
{
  ASSERT(AVP == __null || AVP->verifyLocked());
  val = v;
}
