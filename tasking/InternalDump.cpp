// The internal dump file.
#include "tasking/InternalDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/basic/NodeAddr.h"
#include "tasking/DebugOutput.h"
#include "tasking/DumpCommand.h"
#include "tasking/Trace.h"

namespace {

// Builds a file name from local time, reason, process id and node, creates that file in a checked
// directory, and redirects the dump stream to it while DoDumpCommand prints the sections. The
// earlier stream is put back before the file closes, so later output cannot reach a closed stream.
// If no file can be opened, the stream is left untouched.
constexpr size_t DUMP_NAME_MAX = 256;
constexpr unsigned HOOK_INTERNAL_DUMP = 0x30700911;

// The configuration's name for this node, else the host name up to its
// first ".", else ".localhost".
void nodeName(char* buf, size_t len)
{
  const NodeDirectory* dir = NodeDirectoryP;
  const char* n = (dir && dir->thisNodeName) ? dir->thisNodeName() : nullptr;
  if (n != nullptr) {
    std::snprintf(buf, len, "%s", n);
    return;
  }
  if (gethostname(buf, len) != 0) {
    std::snprintf(buf, len, ".localhost");
    return;
  }
  // A truncated host name may come back without its zero.
  buf[len - 1] = '\0';
  char* dot = std::strchr(buf, '.');
  if (dot)
    *dot = '\0';
}

}  // namespace

void internalDumpFileName(char* buf, size_t len, const char* directory, const char* reason)
{
  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char node[256];
  nodeName(node, sizeof node);
  char full[4096];
  std::snprintf(full, sizeof full, "%s/internaldump.%d.%d.%d.%d.%d.%d.%s.%d.%s", directory,
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, reason,
                (int)getpid(), node);
  // At most 256 characters.
  size_t n = strnlen(full, DUMP_NAME_MAX);
  // The node name comes last, so cutting loses it first. len must be at least 1.
  if (n > len - 1)
    n = len - 1;
  std::memcpy(buf, full, n);
  buf[n] = '\0';
}

// The mkdir result is ignored because an existing directory is acceptable; the lstat checks
// decide. A symbolic link fails S_ISDIR, and mode 01777 fails the write-bit test.
bool privateDumpDirectory(const char* directory)
{
  (void)mkdir(directory, 0700);
  struct stat st;
  return lstat(directory, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void PrintInternalDataStructures(const void* context, const char* reason, const char* directory,
                                 void* extra)
{
  char name[DUMP_NAME_MAX + 1];
  internalDumpFileName(name, sizeof name, directory, reason);
  int fd = -1;
  errno = EPERM;
  if (privateDumpDirectory(directory))
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  _STrace(HOOK_INTERNAL_DUMP, 2, 0, name, fd, fd < 0 ? errno : 0);
  if (fd < 0)
    return;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return;
  }
  FILE* old = setDumpStream(f);
  time_t now = std::time(nullptr);
  char when[32];
  dprintf("Data structure dump %s", ctime_r(&now, when));
  DoDumpCommand("all", context, context == nullptr && extra != nullptr, 0);
  setDumpStream(old);
  // fsync covers only what has left the stdio buffer, so the flush comes first.
  std::fflush(f);
  fsync(fd);
  std::fclose(f);
}
