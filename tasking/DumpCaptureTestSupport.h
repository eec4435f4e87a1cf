// Tests: what a call prints through the debug output (dprintf), captured
// from the dump stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tasking/DebugOutput.h"

template <typename F>
std::string dumpOutputOf(F f)
{
  char* text = nullptr;
  size_t len = 0;
  FILE* s = open_memstream(&text, &len);
  FILE* old = setDumpStream(s);
  f();
  setDumpStream(old);
  std::fclose(s);
  std::string out(text, len);
  std::free(text);
  return out;
}
