// Fuzz target: the node list file, read at start-up (pass 1) and read again
// on a refresh (pass 2) into an empty list, as the daemon reads it.  Host
// names in it fail at once: the process has no network.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "classes/basic/FuzzSupport.h"
#include "classes/vrcomm/IpArray.h"

static std::string listFile;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzzWithoutNetwork();
  char name[64];
  std::snprintf(name, sizeof name, "/tmp/karvnodelistfuzz.%d", getpid());
  listFile = name;
  std::atexit([] { unlink(listFile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = std::fopen(listFile.c_str(), "wb");
  if (f == nullptr)
    return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  llc_nodelist.clear();
  Add_nodelist = NodeSet();
  Del_nodelist = NodeSet();
  int errors = 0;
  if (read_clustfile(listFile.c_str(), 1, &errors) == 0)
    (void)read_clustfile(listFile.c_str(), 2, &errors);
  return 0;
}
