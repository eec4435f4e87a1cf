// The daemon's global new and delete: every form goes to the checking heap
// of NewDebug.cpp.  Only the daemon links this file (library karv_newdelete).
#include <new>

#include "pagemgr/NewDebug.h"

void* operator new(std::size_t n) { return newDebugAlloc(n); }
void* operator new[](std::size_t n) { return newDebugAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
  return newDebugAlloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
  return newDebugAlloc(n);
}
void operator delete(void* p) noexcept { newDebugFree(p); }
void operator delete[](void* p) noexcept { newDebugFree(p); }
void operator delete(void* p, std::size_t) noexcept { newDebugFree(p); }
void operator delete[](void* p, std::size_t) noexcept { newDebugFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { newDebugFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { newDebugFree(p); }
