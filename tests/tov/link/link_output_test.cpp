#include <gtest/gtest.h>
TEST(LinkOutput, Placeholder) {}
