// getQuotaEnabledFS (see the header).  The script's error output goes to a
// temporary file that is shown afterwards.
#include "cfgmgr/QuotaEnabledFS.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tasking/linux/SigChildNotify.h"

const char* cmdInstallDir = "/usr/ovk/karv";
const char* cmdTmpDir = "/var/karv/tmp";

int getQuotaEnabledFS(char** names)
{
  // mkstemp rather than a bare name: the file exists, ours, before the
  // shell writes to it.
  char tmp[512];
  std::snprintf(tmp, sizeof tmp, "%s/qxcommon.XXXXXX", cmdTmpDir);
  int fd = mkstemp(tmp);
  if (fd < 0) {
    std::fprintf(stderr, "getQuotaEnabledFS() was unable to create temporary file.\n");
    return 0;
  }
  close(fd);
  char command[1024];
  std::snprintf(command, sizeof command, "%s/bin/qxcommon getQuotaEnabledFS 2>%s",
                cmdInstallDir, tmp);
  int child = -1;
  FILE* p = SCN.pipeOpen(command, "r", &child);
  int n = 0;
  if (p != nullptr) {
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      line[std::strcspn(line, "\n")] = '\0';
      if (n < MAX_QUOTA_FS && (names[n] = strdup(line)) != nullptr)
        n++;
    }
    SCN.pipeClose(p, child);
    SCN.pipeShowErrors(tmp, -1);
  }
  unlink(tmp);
  return n;
}
