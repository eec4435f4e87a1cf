// placeholder
#include <gtest/gtest.h>
TEST(LogOnDisk, Placeholder) {}
