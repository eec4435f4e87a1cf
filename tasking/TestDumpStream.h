// Test helper: the text that a dump routine prints on the debug output
// stream (dprintf) while f runs.
#pragma once

#include <cstdio>
#include <string>

#include "tasking/DebugOutput.h"

template <typename F>
std::string capturedDump(F f)
{
  FILE* tmp = std::tmpfile();
  FILE* old = setDumpStream(tmp);
  f();
  setDumpStream(old);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
    out.append(buf, n);
  std::fclose(tmp);
  return out;
}
