/*
 * Checks how parseArguments splits a command line into an output path, a database path and the
 * no-distill flag, given the default database path.
 */
#include <gtest/gtest.h>

#include "entry/Headless.h"
#include "testsupport/TestSupport.h"

using kf::Headless::parseArguments;

TEST(HeadlessArguments, ReadsTheCommandLineAsPromised) {
    struct Case {
        std::vector<std::string> args;
        std::string out, db;
        bool noDistill;
    } cases[] = {
        {{"--headless"}, "profile.md", "/home/u/Library/Messages/chat.db", false},
        {{"--headless", "--snapshot"}, "profile.md", "--snapshot", false},
        {{"--headless", "--out", "F", "D"}, "F", "D", false},
        {{"--headless", "D", "--out", "F"}, "F", "D", false},
        {{"--headless", "--out"}, "profile.md", "--out", false},
        {{"--headless", "--out", "A", "--out", "B"}, "A", "--out", false},
        {{"--headless", "--out", "A", "X", "--out", "B"}, "A", "X", false},
        {{"--no-distill", "--headless", "--no-distill", "D"}, "profile.md", "D", true},
        {{"--headless", "--out", "--no-distill"}, "--no-distill", "/home/u/Library/Messages/chat.db", false},
        {{"D1", "--headless", "D2"}, "profile.md", "D1", false},
    };
    // The first argument not taken as a flag becomes the database wherever it stands, even an
    // unknown flag such as --snapshot; --out takes the next argument whatever it is; a trailing
    // --out, or a second --out, is read as a positional, so it becomes the database when none was
    // given.
    for (const auto& c : cases) {
        auto o = parseArguments(c.args, "/home/u/Library/Messages/chat.db");
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.outputPath, c.out) << label;
        EXPECT_EQ(o.databasePath, c.db) << label;
        EXPECT_EQ(o.noDistill, c.noDistill) << label;
    }
}
