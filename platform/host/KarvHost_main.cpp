// karvhost: the node's kernel portability layer.  Loads the module karv,
// serves its control device and stays until SIGTERM or SIGINT; then it
// unmounts, ends the daemon that uses the module, and unloads it.
#include "platform/host/Host.h"
#include "platform/host/MountService.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>

#ifndef KARV_MODULE_PATH
#define KARV_MODULE_PATH "libkarv.so"
#endif

namespace {

// The daemon's orderly shutdown at the host's end, before it is killed.
constexpr auto kDaemonShutdownWait = std::chrono::seconds(30);

void usage(const char* prog)
{
  std::fprintf(stderr, "Usage: %s [--device PATH] [--module PATH] [--trace FILE]\n", prog);
}

}  // namespace

int main(int argc, char** argv)
{
  // Forked before any thread or descriptor of the host: the keeper ends
  // the mounts' connections whatever ends the host.
  if (int rc = host::startConnectionKeeper())
    std::fprintf(stderr, "karvhost: cannot start the keeper of the mounts' connections: %s;"
                         " a killed host may leave its mounts waiting\n",
                 std::strerror(rc));
  std::string module = KARV_MODULE_PATH;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--device")
      host::setDevicePath(argv[++i]);
    else if (i + 1 < argc && a == "--module")
      module = argv[++i];
    else if (i + 1 < argc && a == "--trace")
      host::setTraceFile(argv[++i]);
    else {
      usage(argv[0]);
      return 2;
    }
  }

  // Signals are taken by sigwait below; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Each control-device connection holds two descriptors (its socket and
  // its opener's pidfd), and a daemon alone makes over 500 connections.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string why;
  if (host::loadModule(module, &why) != 0) {
    std::fprintf(stderr, "karvhost: cannot load the module karv from %s: %s\n",
                 module.c_str(), why.c_str());
    return 1;
  }
  std::printf("karvhost: module karv loaded, control device %s\n",
              host::devicePath().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    host::unmountAll();
    if (host::unloadModule() == 0)
      break;
    // A daemon cannot run without its host: told to end, the host ends it
    // first, as a node that stops would, rather than outlive the request.
    host::endDaemon(kDaemonShutdownWait);
    if (host::unloadModule() == 0)
      break;
    std::fprintf(stderr, "karvhost: the module karv is in use by a daemon session;"
                         " not unloading\n");
  }
  std::printf("karvhost: module karv unloaded\n");
  // Nothing may keep a connection once the host is gone (a thread of ours
  // asleep in a notice would).
  host::abortOwnConnections();
  return 0;
}
