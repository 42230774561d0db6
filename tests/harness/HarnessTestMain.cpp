/*
 * Initialises the HTTP layer once, then runs every registered test.
 */
#include <gtest/gtest.h>

#include "support/Http.h"

int main(int argc, char** argv) {
    kf::Http::globalInit();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
