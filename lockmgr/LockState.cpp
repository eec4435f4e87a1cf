// Text forms and field reads of the local lock word (LockState.h); built
// into the daemon and the kernel module from this one source.
#include "lockmgr/LockState.h"

#include <cstdio>
#include <cstring>

namespace {

// Position of each counted mode's field; -1 for the bit modes and nl.
constexpr int countShift[10] = {-1, 41, 32, 18, 9, -1, -1, 0, -1, -1};

char* append(char* end, const char* text)
{
  size_t n = std::strlen(text);
  std::memcpy(end, text, n + 1);
  return end + n;
}

}  // namespace

int lsHolderCount(uint64_t state, int mode)
{
  if (mode < 0 || mode > 9 || countShift[mode] < 0)
    return 0;
  return (int)((state >> countShift[mode]) & 0x1FF);
}

bool lsModeHeld(uint64_t state, int mode)
{
  if (mode <= 0 || mode > 9)
    return false;
  if (countShift[mode] >= 0)
    return lsHolderCount(state, mode) != 0;
  return (state & ls_update_table[mode]) != 0;
}

char* lockStateToString(unsigned long long state, char* buf)
{
  char* e = append(buf, "[");
  if (state == 0)
    e = append(e, " (no locks)");
  static const struct { uint64_t bit; const char* text; } bits[] = {
    {lsAcqPend, " acq"}, {lsLxLock, " lx"}, {lsXwLock, " xw"}, {lsWaLock, " wa"}, {lsWwLock, " ww"}};
  for (const auto& b : bits)
    if (state & b.bit)
      e = append(e, b.text);
  static const struct { int mode; const char* format; } counts[] = {
    {1, " ro: %lld"}, {3, " rf: %lld"}, {2, " wo: %lld"}, {4, " wf: %lld"}, {7, " rs: %lld"}};
  for (const auto& c : counts)
    if (long long n = lsHolderCount(state, c.mode))
      e += std::sprintf(e, c.format, n);
  append(e, " ]");
  return buf;
}

char* lockFlagsToString(unsigned int flags, char* buf)
{
  char* e = append(buf, "[");
  static const char* const names[] = {" dmn", " rvk", " pro", " frv"};
  for (int i = 0; i < 4; i++)
    if (flags & (1u << i))
      e = append(e, names[i]);
  append(e, " ]");
  return buf;
}
