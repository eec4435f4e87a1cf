// Interim mount calls (see tasking/linux/HostMount.h); weak, so that the
// host's client side replaces them.
#include "tasking/linux/HostMount.h"

#include <cerrno>

__attribute__((weak)) int hostMount(const char*, const char*, const char*) { return ENOSYS; }
__attribute__((weak)) int hostUnmount(const char*, int) { return ENOSYS; }
