// The errors programs see for the module's results: Linux's numbers as the
// module gives them, a system code that slipped through unconverted as its
// classic meaning or an I/O error, never a number of the other system's
// table.
#include <gtest/gtest.h>

#include <cerrno>

#include "classes/basic/Errno.h"
#include "platform/host/FuseRequests.h"

namespace {

TEST(FuseErrors, TheModulesNumbersReachProgramsAsLinuxGivesThem)
{
  struct Case {
    int moduleRc;
    int linuxRc;
  } cases[] = {
      {0, 0},
      {E_ACCES, EACCES},
      {E_NAMETOOLONG, ENAMETOOLONG},    // not 43, EIDRM
      {116, ESTALE},                    // a mount the daemon no longer serves
      {EOVERFLOW, EOVERFLOW},
      {E_DAEMON_DEATH, ESTALE},         // unconverted: its classic meaning
      {E_NODE_FAILED, EHOSTDOWN},       // not 134
      {E_PANIC, ESTALE},
      {E_VALIDATE, EIO},
      {E_NOSYS, ENOSYS},                // a part of the module not built yet
      {E_NEEDS_FETCH, EIO},             // a code without a classic meaning
      {246, 0},                         // a system code that means success
      {-1, EIO},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host::toLinuxErr(c.moduleRc), c.linuxRc) << c.moduleRc;
}

}  // namespace
