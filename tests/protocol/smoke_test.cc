/*
 * Passes once the test program links with GoogleTest and runs.
 */
#include <gtest/gtest.h>
TEST(BuildSmoke, Links) { SUCCEED(); }
