// What the low-level tests answer for the layers above the metadata files:
// the file-system manager's node, and a per-mount object whose reserved
// files and block allocation map the tests set.  LLTestFs_test.cpp gives
// them to the code under test.
#pragma once

#include <cstdint>

class StripeGroup;
class FileSystem;

struct LLTestFs {
  int32_t mgrNode = -1;
  // One object for the whole program, built at the first attach; attached
  // to one stripe group at a time, with no files or map while detached.
  FileSystem* fsP = nullptr;
  FileSystem* attach(StripeGroup* sg);
  void detach(StripeGroup* sg);
};
extern LLTestFs llTestFs;
