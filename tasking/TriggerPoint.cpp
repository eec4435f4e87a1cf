// Trigger points: the global list, arming by name, the dump and the abort
// action.
#include "tasking/TriggerPoint.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tasking/DebugOutput.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/Cleanup.h"
#include "tasking/SharedSeg.h"
#include "tasking/Trace.h"

// Keeps the points in one linked list threaded through the objects themselves: construction puts a
// point at the head, and lookup, the dump and removal walk from there. Arming stores a pass count
// that the header's inline test counts down; at zero the point fires, and its caller may end the
// process through the abort action. The null head is a constant initialiser, so it is in place
// before a static point's constructor links itself in.
TriggerPoint* TriggerPoint::headP = nullptr;

TriggerPoint resetOnSocketWrite("resetOnSocketWrite",
                                "Simulate ECONNRESET error on socket write");
TriggerPoint nomemErrorTrigger("nomemError", "Inject E_NOMEM errors");

namespace {
constexpr int POOL_UNPINNED_DURATION = 3;   // long-lived
constexpr int MU_GENERAL = 0;
constexpr unsigned HOOK_TRIGGER_ABORT = 0x30700901;
}  // namespace

TriggerPoint::TriggerPoint(const char* n, const char* d) : name(n), description(d)
{
  // A second point of a listed name stays unlisted: arming reaches the first.
  if (find(n) != nullptr)
    return;
  next = headP;
  headP = this;
}

TriggerPoint::~TriggerPoint()
{
  // During shutdown the list is left as it stands. An unlisted duplicate matches nothing in the
  // walk, so the list stays unchanged.
  if (!DaemonShuttingDown) {
    for (TriggerPoint** pp = &headP; *pp; pp = &(*pp)->next) {
      if (*pp == this) {
        *pp = next;
        break;
      }
    }
  }
  remaining = -1;
}

void* TriggerPoint::operator new(size_t size) noexcept
{
  // Because the operator is noexcept, a null return makes the new expression yield null without
  // running the constructor.
  return segPoolAlloc((int)size, POOL_UNPINNED_DURATION, MU_GENERAL, nullptr, "TriggerPoint");
}

void TriggerPoint::operator delete(void* p) noexcept
{
  if (!DaemonShuttingDown)
    segPoolFree(p, MU_GENERAL);
}

TriggerPoint* TriggerPoint::find(const char* n)
{
  for (TriggerPoint* tp = headP; tp; tp = tp->next)
    if (std::strcmp(tp->name, n) == 0)
      return tp;
  return nullptr;
}

bool TriggerPoint::arm(const char* n, int count)
{
  TriggerPoint* tp = find(n);
  if (tp == nullptr) {
    dprintf("No trigger point named '%s' was found\n", n);
    return false;
  }
  // With count 3 the next two passes leave 2 and 1, and the third reaches 0 and fires. Counts 0
  // and 1 both fire on the next pass.
  tp->remaining = count;
  tp->armedCount = count;
  if (count < 0)
    dprintf("Disabling trigger point %s\n", n);
  else
    dprintf("Enabling trigger point %s to go off in %d passes\n", n, count);
  return true;
}

void TriggerPoint::abort(const char* file, int line)
{
  std::fprintf(stderr, "Trigger point %s reached at line %d of file %s; stopping ZELT\n",
               name, line, file);
  _XTrace(HOOK_TRIGGER_ABORT, "Trigger point %s reached at line %d of file %s; stopping ZELT\n",
          name, line, file);
  // From here on, destructors and operator delete in threads still running leave the list and the
  // pool alone.
  DaemonShuttingDown = 1;
  kxRegisterKARVDaemon(-2);
  // At once, without the cleanup: the next daemon clears the segment.
  std::fflush(stderr);
  _exit(114);
}

void TriggerPoint::dump()
{
  dprintf("Trigger points:\n");
  for (TriggerPoint* tp = headP; tp; tp = tp->next) {
    if (tp->remaining >= 0)
      dprintf("  %s (%s): enabled, remaining count %d\n", tp->name, tp->description,
              tp->remaining);
    else
      dprintf("  %s (%s): disabled\n", tp->name, tp->description);
  }
}
