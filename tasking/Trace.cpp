// Interim trace entry points: no trace device yet, so records are not
// written; every level stays 0.  The trace command keeps its last text.
#include "tasking/Trace.h"

#include <cstring>

namespace {
unsigned char privateLevels[TRACE_CLASS_COUNT];
}

unsigned char* volatile TraceFlagsP = privateLevels;

// Last text handed to traceCommand (interim, for the configuration's tests).
char TraceCommandLastText[1025];

void _STrace(unsigned int hook, int wordCount, int stringPosition, ...) {}

void _XTrace(unsigned int hook, const char* format, ...) {}

int traceCommand(const char* text)
{
  std::strncpy(TraceCommandLastText, text, sizeof(TraceCommandLastText) - 1);
  return 0;
}
