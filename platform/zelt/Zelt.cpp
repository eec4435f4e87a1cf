// The user library's calls over the control device (see Zelt.h).
#include "platform/zelt/Zelt.h"

#include <cerrno>

#include "tasking/linux/KernelCalls.h"

namespace {
int answer(int rc)
{
  if (rc == 0)
    return 0;
  errno = rc > 0 ? rc : (errno != 0 ? errno : EINVAL);
  return -1;
}
}  // namespace

int vrfattr(int fd, int command, void* arg1, void* arg2)
{
  errno = 0;
  return answer(kxFattr(fd, command, (long)arg1, (long)arg2));
}

int vrfsattr(int command, void* handle)
{
  errno = 0;
  return answer(kxFsattr(command, (long)handle));
}
