// The process-local mutex of the basic classes.
#include "classes/basic/InterimMutex.h"

#include "logger/Assert.h"

// Wraps a pthread mutex with a validity magic and a record of its holder. init() has to run before
// acquire(), and only the thread that acquired the mutex may release it.
InterimMutex::InterimMutex()
    : magic(magicInvalid), name(mtxUnknown), mutex(PTHREAD_MUTEX_INITIALIZER),
      held(false), holder(pthread_t())
{
}

InterimMutex::~InterimMutex()
{
  if (magic == magicValid)
    pthread_mutex_destroy(&mutex);
  magic = magicInvalid;
}

void InterimMutex::init(MutexName mutexName)
{
  if (magic == magicValid)
    pthread_mutex_destroy(&mutex);
  pthread_mutex_init(&mutex, nullptr);
  name = mutexName;
  held = false;
  magic = magicValid;
}

void InterimMutex::acquire()
{
  ASSERT(magic == magicValid);
  ASSERT(!isLockedBySelf());
  pthread_mutex_lock(&mutex);
  holder = pthread_self();
  held = true;
}

void InterimMutex::release()
{
  ASSERT(magic == magicValid);
  ASSERT(isLockedBySelf());
  // Cleared while the mutex is still owned; after the unlock it could overwrite the true just
  // stored by the next holder.
  held = false;
  pthread_mutex_unlock(&mutex);
}

bool InterimMutex::isLockedBySelf() const
{
  return held && pthread_equal(holder.load(), pthread_self());
}
