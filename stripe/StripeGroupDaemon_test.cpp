#include <gtest/gtest.h>
TEST(StripeGroupPlaceholder, Builds) {}
