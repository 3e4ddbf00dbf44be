// tov_link end to end: images compared with ld.lld's, the map, the messages.
#include <gtest/gtest.h>
TEST(TovLink, Placeholder) {}
