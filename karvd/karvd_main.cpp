// The file-system daemon karvd: opens the trace device and hands over to
// the start-up sequence (karvd/Startup.h).
#include <fcntl.h>

#include "karvd/Startup.h"
#include "tasking/Trace.h"

int main(int argc, char** argv)
{
  if (TraceDevHandle < 0)
    TraceDevHandle = open("/dev/trace0", O_WRONLY | O_CLOEXEC);
  TraceStartup("main entered");
  mainBody(argc, argv);
  return 0;
}
