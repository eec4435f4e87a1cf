// Loading the module `karv` from its shared library, as a kernel's module
// loader would: its undefined symbols resolve against the host's services,
// its load entry fills the two tables and starts the layer.
#include "platform/host/Cxi.h"
#include "platform/host/Host.h"

#include "classes/basic/Errno.h"

#include <cerrno>
#include <dlfcn.h>

namespace host {
namespace {
void* moduleHandle = nullptr;
void (*moduleCleanup)() = nullptr;
}  // namespace

int loadModule(const std::string& path, std::string* why)
{
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    *why = ::dlerror();
    return -1;
  }
  auto init = reinterpret_cast<int (*)()>(::dlsym(h, "init_module"));
  auto clean = reinterpret_cast<void (*)()>(::dlsym(h, "cleanup_module"));
  if (!init || !clean) {
    *why = "no init_module or cleanup_module in " + path;
    ::dlclose(h);
    return -1;
  }
  if (init() != 0) {
    *why = "the module's initialisation failed";
    ::dlclose(h);
    return -1;
  }
  moduleHandle = h;
  moduleCleanup = clean;
  return 0;
}

int unloadModule()
{
  if (!moduleHandle)
    return 0;
  if (moduleUseCount() > 0)
    return EBUSY;
  moduleCleanup();
  // The module's threads are stopped; its code stays mapped, as nothing of
  // the host may call into it any more.
  moduleHandle = nullptr;
  moduleCleanup = nullptr;
  return 0;
}

}  // namespace host
