// The random draw shared by the bitmap searches and the suballocator's
// shuffle.  Until the random-number class is joined in, a private lock
// serialises the calls of random().
#include "classes/basic/BitWords.h"

#include <pthread.h>
#include <cstdlib>

static pthread_mutex_t bwRandomLock = PTHREAD_MUTEX_INITIALIZER;

long bwLockedRandom()
{
  pthread_mutex_lock(&bwRandomLock);
  long r = random();
  pthread_mutex_unlock(&bwRandomLock);
  return r;
}
