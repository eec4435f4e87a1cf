// Fuzz target: the configuration file "karv.cfg", read in both passes from
// a fresh set of settings and then cross-checked, as the daemon reads it at
// start-up.  Host names in it fail at once: the process has no network.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "classes/basic/FuzzSupport.h"
#include "karvd/CfgSegFields.h"
#include "karvd/Config.h"
#include "karvd/ConfigSettings.h"

static std::string cfgFile;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzzWithoutNetwork();
  static char dir[64];
  std::snprintf(dir, sizeof dir, "/tmp/karvcfgfuzz.%d.XXXXXX", getpid());
  if (mkdtemp(dir) == nullptr)
    std::abort();
  ConfigDirP = dir;
  cfgFile = std::string(dir) + "/karv.cfg";
  std::atexit([] {
    unlink(cfgFile.c_str());
    rmdir(ConfigDirP);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FILE* f = std::fopen(cfgFile.c_str(), "wb");
  if (f == nullptr)
    return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::free(configFileNameP);
  configFileNameP = nullptr;
  resetConfigSettings();
  initCfgSegFields(cfgSegFields());
  if (parse_cfg("karv.cfg", 1) == 0 && parse_cfg("karv.cfg", 2) == 0)
    check_cfg();
  return 0;
}
