// Trigger points: named fault-injection points.  Code at a risky place asks
// its point whether to fail now; testers arm a point by name so that its
// n-th pass (and every pass after it) fires.
#pragma once

#include <cstddef>

class TriggerPoint {
 public:
  TriggerPoint(const char* name, const char* description);
  ~TriggerPoint();

  // Run-time points come from the shared segment's unpinned pool.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // The test at the point: counts the pass and says whether it fires.
  // Unlocked: a point shared by threads may fire on a neighbouring pass.
  bool fires()
  {
    if (remaining > 0)
      remaining--;
    return remaining == 0;
  }

  // Arms (count >= 0) or disarms (count < 0) the point of that name and
  // says so through dprintf.  Returns false when no point has the name.
  static bool arm(const char* name, int count);
  // The usual action of a firing point: report and end the daemon (114).
  [[noreturn]] void abort(const char* file, int line);
  // "Trigger points:" and one line per listed point, through dprintf.
  static void dump();
  static TriggerPoint* find(const char* name);

  const char* name;
  const char* description;
  TriggerPoint* next = nullptr;
  int remaining = -1;
  int armedCount = -1;

  static TriggerPoint* headP;
};

// An armed point that is reached ends the daemon.
inline void stopAt(TriggerPoint& tp, const char* file, int line)
{
  if (tp.fires())
    tp.abort(file, line);
}

// Points registered by static initialisers.
extern TriggerPoint resetOnSocketWrite;   // ECONNRESET on a socket write
extern TriggerPoint nomemErrorTrigger;    // E_NOMEM from the unpinned pool

#define TRIGGER_ABORT(tp) (tp).abort(__FILE__, __LINE__)
