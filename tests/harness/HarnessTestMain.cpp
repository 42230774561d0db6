// The test runner; with --print-script it instead prints what loadScript()
// finds, as {"origin", "source"} JSON, for tests that run a copy of it from a
// laid-out folder.

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "harness/HarnessRuntime.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-script") == 0) {
        auto script = kf::HarnessRuntime::loadScript();
        nlohmann::json out{{"origin", script.origin}, {"source", script.source}};
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
