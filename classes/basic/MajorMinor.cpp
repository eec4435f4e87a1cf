// Search of a block device's name by its device number.  An entry that
// cannot be examined (a dangling link, for one) is passed over: it names no
// device, and the search goes on.
#include "classes/basic/MajorMinor.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

// Copies name into buf, keeping its first and last k characters around
// "..." when it does not fit.
static Errno copyName(const char* name, char* buf, int bufLen)
{
  int len = std::strlen(name);
  if (len < bufLen) {
    std::memcpy(buf, name, len + 1);
    return 0;
  }
  if (bufLen <= 5)
    return E_NOMEM;
  int k = (bufLen - 4) / 2;
  std::snprintf(buf, bufLen, "%.*s...%s", k, name, name + len - k);
  return 0;
}

Errno MajorMinor::toNameIn(const char* dir, char* buf, int bufLen, unsigned long long dev)
{
  DIR* d = opendir(dir);
  if (d == nullptr)
    return E_NOENT;
  Errno rc = E_NOENT;
  char path[4096];
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    struct stat st;
    std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (stat(path, &st) != 0)
      continue;
    if (S_ISBLK(st.st_mode) && static_cast<unsigned long long>(st.st_rdev) == dev) {
      rc = copyName(e->d_name, buf, bufLen);
      break;
    }
  }
  closedir(d);
  return rc;
}

Errno MajorMinor::toName(char* buf, int bufLen, unsigned long long dev)
{
  return toNameIn("/dev", buf, bufLen, dev);
}
