// The thread name (ThreadName) of the calling thread, or -1 for a thread
// without a thread object (one the thread system did not start).
#pragma once

int currentThreadName();
