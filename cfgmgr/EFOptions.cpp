// The site's record of a file system's mount options: the administration
// script's first output line (it counts only with a "disks=" option) and
// second line (the mount point), else the fall-back table.  The script runs
// without a shell, with the device as one argument word, so that no name
// can change what runs; its error output goes to a private temporary file
// that is shown to the user and removed.
#include "cfgmgr/EFOptions.h"

#include <mntent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/basic/Console.h"
#include "classes/basic/ParseStr.h"
#include "logger/Assert.h"
#include "tasking/linux/Pipe.h"

const char* efTempDir = "/var/karv/tmp";
const char* efFstabPath = "/etc/fstab";

namespace {

constexpr Errno E_SCRIPT_UNKNOWN_FS = 38;
constexpr Errno E_SCRIPT_SILENT = 131;
constexpr const char* FsType = "zelt";

void stripNewline(char* s) { s[strcspn(s, "\n")] = '\0'; }

// Runs the script with its error output on errFd; its status, and whether
// its first line counted.
Errno runScript(const char* device, char* options, char* mountPoint,
                int errFd, bool* counted)
{
  char script[512];
  snprintf(script, sizeof script, "%s/bin/qxcommon", vrcSettings_installDir());
  const char* const argv[] = {script, "getEFOptions", device, nullptr};
  FILE* f = nullptr;
  int pid = pipeRunArgv(argv, &f, errFd);
  if (pid < 0)
    return 1;
  char line[EF_OPTIONS_MAX];
  // Any options line counts: one without "disks=" is refused by the caller
  // that needs the disks, with its own message.
  *counted = fgets(line, sizeof line, f) != nullptr && line[0] != '\n' && line[0] != '\0';
  if (*counted) {
    stripNewline(line);
    memcpy(options, line, strlen(line) + 1);
    if (mountPoint != nullptr && fgets(line, sizeof line, f) != nullptr)
      parseMountpoint(line, mountPoint);
  }
  // Whatever else the script writes is read, so that it never blocks.
  while (fgets(line, sizeof line, f) != nullptr) {
  }
  return pipeRunClose(pid, f);
}

}  // namespace

void parseMountpoint(char* line, char* mountPoint)
{
  mountPoint[0] = '\0';
  char* colon = strrchr(line, ':');
  if (line[0] != '/' || colon == nullptr)
    return;
  size_t n = size_t(colon - line);
  while (n > 0 && isspace((unsigned char)line[n - 1]))
    n--;
  memcpy(mountPoint, line, n);
  mountPoint[n] = '\0';
}

Errno getEFOptions(const char* device, char* options, int sock, char* mountPoint)
{
  ASSERT_TEXT(options != nullptr, "optionsP != __null");
  options[0] = '\0';
  if (mountPoint != nullptr)
    mountPoint[0] = '\0';
  int out = sock < 0 ? 2 : sock;
  if (Errno e = refuseControlCharacters(device, out))
    return e;
  char errPath[256];
  snprintf(errPath, sizeof errPath, "%s/qxcommon.XXXXXX", efTempDir);
  int errFd = mkstemp(errPath);
  if (errFd < 0) {
    consprintf(stderr, "getEFOptions() was unable to create temporary file.\n");
    return E_NODEV;
  }
  bool counted = false;
  Errno status = runScript(device, options, mountPoint, errFd, &counted);
  close(errFd);
  showErrorFile(errPath, out, out != 2);
  unlink(errPath);
  if (counted)
    return E_OK;
  Errno rc = status;
  if (status == E_SCRIPT_UNKNOWN_FS) {
    eprintf(out, 1, 238, "Attention: qxcommon getEFOptions %s failed. Checking %s.\n", device, efFstabPath);
    rc = getEFOptionsFromFile(device, options, out, mountPoint);
    if (rc == E_OK)
      return E_OK;
    printCLEM(out, CLEM_NO_FSTAB_ENTRY, device);
  } else if (status != E_NODEV && status != E_SCRIPT_SILENT) {
    eprintf(out, 1, 179, "qxcommon getEFOptions %s failed. Return code %d.\n", device, status);
  }
  if (rc != E_OK && theClusterCfg != nullptr) {
    char node[64];
    eprintf(out, 1, 237, "The previous error was detected on node %s.\n",
            theClusterCfg->getNodeString(myNodeAddr, node));
  }
  return rc;
}

Errno getEFOptionsFromFile(const char* device, char* options, int sock, char* mountPoint)
{
  FILE* f = setmntent(efFstabPath, "r");
  if (f == nullptr) {
    Errno e = errno != 0 ? Errno(errno) : E_NOENT;
    printCLEM(sock, CLEM_OPEN_FAILED, efFstabPath);
    return e;
  }
  char bare[EF_OPTIONS_MAX];
  snprintf(bare, sizeof bare, "%s", device);
  const char* plain = bypassDevPrefix(bare);
  Errno rc = E_NODEV;
  while (mntent* m = getmntent(f)) {
    if (strcmp(m->mnt_type, FsType) != 0)
      continue;
    char name[EF_OPTIONS_MAX];
    snprintf(name, sizeof name, "%s", m->mnt_fsname);
    if (strcmp(m->mnt_fsname, device) != 0 && strcmp(bypassDevPrefix(name), plain) != 0)
      continue;
    if (mountPoint != nullptr)
      snprintf(mountPoint, EF_OPTIONS_MAX, "%s", m->mnt_dir);
    const char* colon = strchr(m->mnt_opts, ':');
    snprintf(options, EF_OPTIONS_MAX, "%s", colon != nullptr ? colon + 1 : m->mnt_opts);
    rc = E_OK;
    break;
  }
  endmntent(f);
  return rc;
}

