// The errors programs see for the module's results: Linux's numbers as the
// module gives them, a system code that slipped through unconverted as its
// classic meaning or an I/O error, never a number of the other system's
// table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

// An internal code answered as EIO leaves one line naming the operation and
// the code, once per kind; Linux's own numbers, a genuine EIO and codes with
// a classic meaning say nothing.
TEST(FuseErrors, AnInternalCodeAnsweredAsEioIsLoggedOncePerKind)
{
  struct Case {
    int rc;
    const char* op;
    const char* logged;   // null: nothing
  } cases[] = {
      {E_VALIDATE, "rename", "rename of inode 0 failed with internal code 214, answered as EIO"},
      {E_VALIDATE, "rename", nullptr},             // the same kind again
      {E_HOLE, "rename", "internal code 238"},     // another code
      {E_VALIDATE, "lookup", "lookup of inode 0"},  // another operation
      {-1, "read", "internal code -1"},
      {EIO, "write", nullptr},
      {E_ACCES, "write", nullptr},
      {E_DAEMON_DEATH, "write", nullptr},           // answered as ESTALE
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int err = host::toLinuxErr(c.rc, c.op, nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, host::toLinuxErr(c.rc)) << c.rc;
    if (c.logged == nullptr)
      EXPECT_EQ(out, "") << c.op << " " << c.rc;
    else
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
  }
}

}  // namespace
