// The thread name (ThreadName) of the calling thread.  Thread objects come
// with the thread system; until it is in place no caller has a thread
// object, which the thread layer reports as -1.
#pragma once

inline int currentThreadName()
{
  return -1;
}
