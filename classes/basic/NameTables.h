// Lookups shared by the name functions that print enumerations in dumps and
// traces: a dense table of texts indexed from a first value (gaps are null),
// and an ascending list of (value, text) pairs for sparse numberings.
#pragma once

#include <cstddef>

struct NamedValue {
  int value;
  const char* name;
};

template <typename T, std::size_t N>
constexpr int countOf(const T (&)[N])
{
  return static_cast<int>(N);
}

// The text of v in names[0..count), where names[0] is the text of value
// first; unknown when v is outside or names a gap.
inline const char* denseName(const char* const* names, int count, int first,
                             int v, const char* unknown)
{
  if (v < first || v - first >= count || names[v - first] == nullptr)
    return unknown;
  return names[v - first];
}

// The text of v in tab[0..count), sorted by value; unknown when absent.
inline const char* sparseName(const NamedValue* tab, int count, int v,
                              const char* unknown)
{
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (tab[mid].value < v)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (lo < count && tab[lo].value == v) ? tab[lo].name : unknown;
}
