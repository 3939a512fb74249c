/*
 * Checks that os2.h compiles and that ULONG holds four bytes.
 */
#include <gtest/gtest.h>
#include "os2.h"
TEST(Build, HeaderCompiles) { EXPECT_EQ(sizeof(ULONG), 4u); }
