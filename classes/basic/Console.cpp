// Console output.  The time prefix and the trace copy of each line come
// with the diagnostics layer; for now the message is printed as given.
#include "classes/basic/Console.h"

#include <cstdarg>

int consprintf(FILE* stream, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = std::vfprintf(stream, format, ap);
  va_end(ap);
  return rc;
}

int consprintf_notrace(FILE* stream, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  int rc = std::vfprintf(stream, format, ap);
  va_end(ap);
  return rc;
}
