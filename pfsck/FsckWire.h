// The checker's wire helpers: fields stored and read at byte offsets in
// the sender's order, and the test for a sender of the other byte order.
#pragma once

#include <cstring>

#include "classes/basic/ByteOrder.h"

struct NodeChar;

template <typename T>
inline void putAt(char* buf, int off, T v)
{
  std::memcpy(buf + off, &v, sizeof v);
}
template <typename T>
inline T getAt(const char* buf, int off, bool swap)
{
  T v;
  std::memcpy(&v, buf + off, sizeof v);
  return swapIf(v, swap);
}

bool pfsckOtherOrder(const NodeChar* nc);
