// Test helper: a DumpOut that collects the printed text.
#pragma once

#include <string>

#include "classes/basic/DumpOut.h"

struct DumpCapture {
  std::string text;
  DumpOut out() { return DumpOut(&DumpCapture::append, this); }
  static void append(void* arg, const char* t) { static_cast<DumpCapture*>(arg)->text += t; }
};
