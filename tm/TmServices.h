// The services that the token primitives take from the rest of the daemon:
// the daemon heap, identity and delay, dump output, trace levels, the shared
// segment's count of byte-range nodes and this node's address.  They live
// only here, so that the primitives' own tests can drive them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classes/basic/Errno.h"
#include "tm/TmStorage.h"


// The daemon heap (operator new of the daemon), none when refused.
void* tmHeapAlloc(size_t bytes);
void tmHeapFree(void* p);
void tmHeapSetLimit(long nAllocs);   // refuse after this many more; -1: never
long tmHeapInUse();

// Thread::currentThP: a value unique to the calling thread, never null.
const void* tmCurrentThread();
// Thread::currentNameP() == tmMonitorStorageLevel: whether the calling
// thread is the token manager's storage-level monitor.
bool tmIsMonitorThread();
void tmSetMonitorThread(bool isMonitor);   // set by the monitor thread's body
// Thread::delayFor.
void tmDelayFor(double seconds, const char* waitText);

// dprintf: dump output to the calling thread's destination (the
// diagnostics' dprintf).
void tmDprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tmDprintfSetStream(void* fileP);   // a FILE*; none: standard output

// This node's address (ClusterConfiguration's own node).
int tmOwnNode();
void tmSetOwnNode(int node);

// SharedSeg word 59: byte-range tree nodes on this node.
int32_t* tmSharedBRNodeCountP();
