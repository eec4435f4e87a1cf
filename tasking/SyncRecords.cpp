// The parts of the shared mutex and condition-variable records that the
// daemon and the kernel module build from this one source.
#include "logger/Assert.h"
#include "tasking/ThMutex.h"

void BaseMutexClass::init(int name)
{
  lockWord = 0;
  mutexMagic = MUTEX_MAGIC;
  mutexName = name;
  mutexEventWordP = nullptr;
  nextP = prevP = this;
}

void BaseMutexClass::checkMagic() const
{
  ASSERT_TEXT(this->mutexMagic != MUTEX_MAGIC_DEAD, "this->mutexMagic != 0x59C0DEAD");
  ASSERT_TEXT(this->mutexMagic == MUTEX_MAGIC, "this->mutexMagic == 0x59C042B8");
}

void BaseCondvarClass::init(NotGlobalMutexClass* mutex, int name)
{
  condvarMagic = CONDVAR_MAGIC;
  condvarName = (int16_t)name;
  waitCount = 0;
  ctlMutexP = mutex;
  condvarEventWordP = nullptr;
}

void BaseCondvarClass::checkMagic() const
{
  ASSERT_TEXT(condvarMagic != CONDVAR_MAGIC_DEAD, "(this)->condvarMagic != 0x77D2DEAD");
  ASSERT_TEXT(condvarMagic == CONDVAR_MAGIC, "(this)->condvarMagic == 0x77D242B8");
  ASSERT(int16_t((this)->waitCount) >= 0);
}
