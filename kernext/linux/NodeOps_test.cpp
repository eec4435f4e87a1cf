// The errno the module's operations answer: an internal code that becomes
// EIO, and a plain EIO, leave one line in the log with the operation, the
// inode and the code; codes with another meaning say nothing.
#include <gtest/gtest.h>

#include <string>

#include "classes/basic/Errno.h"
#include "kernext/linux/NodeOps.h"

namespace {

TEST(TracedErrno, AnInternalCodeAnsweredAsEioIsLoggedOncePerKind)
{
  zeltNode_t node{};
  node.fileId.inodeNum = 4711;
  struct Case {
    Errno rc;
    const char* op;
    const zeltNode_t* node;
    int answer;
    const char* logged;   // null: nothing
  } cases[] = {
      {E_VALIDATE, "rename", &node, E_IO,
       "karv: rename of inode 4711 failed with internal code 214, answered as EIO"},
      {E_VALIDATE, "rename", &node, E_IO, nullptr},   // the same kind again
      {E_HOLE, "rename", &node, E_IO, "internal code 238"},
      {E_VALIDATE, "lookup", nullptr, E_IO, "lookup of inode -1 failed"},
      {E_IO, "access", &node, E_IO, "access of inode 4711 failed with internal code 5"},
      {E_IO, "access", &node, E_IO, nullptr},
      {E_NOENT, "lookup", &node, E_NOENT, nullptr},
      {E_NAMETOOLONG, "create", &node, 36, nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int answer = tracedErrno(c.rc, c.op, c.node);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer) << c.op << " " << c.rc;
    if (c.logged == nullptr)
      EXPECT_EQ(out, "") << c.op << " " << c.rc;
    else
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
  }
}

}  // namespace
