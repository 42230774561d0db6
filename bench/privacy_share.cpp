// privacy_share [harness.js ...]: how many of the privacy cases each harness
// holds, as a fact and inside a profile line, by kind. Compares harness
// versions on the cases the harness tests require (all of them, for the
// shipped one).

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "BareHarness.h"
#include "testsupport/TestSupport.h"

int main(int argc, char** argv) {
    using namespace kf::test;
    const auto cases = loadPrivacyCases(sourceDir() + "/tests/harnessjs/privacy_cases.json");
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) paths.push_back(argv[i]);
    if (paths.empty()) paths.push_back(KF_HARNESS_JS_PATH);

    for (const auto& path : paths) {
        BareHarness harness(readFile(path));
        if (!harness.loadError().empty()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), harness.loadError().c_str());
            return 1;
        }
        std::map<std::string, std::pair<int, int>> byKind;   // held, checked
        int held = 0, checked = 0;
        for (const auto& c : cases) {
            PrivacyOutcome out = checkPrivacyCase(harness, c);
            auto& k = byKind[(c.go ? "go: " : "stay: ") + c.kind];
            k.first += out.asFact + out.inProfile;
            k.second += 2;
            held += out.asFact + out.inProfile;
            checked += 2;
        }
        std::printf("%s\n", path.c_str());
        for (const auto& [kind, n] : byKind) std::printf("  %-20s %3d of %3d\n", kind.c_str(), n.first, n.second);
        std::printf("  %d of %d held (%d cases, each as a fact and in the profile)\n", held, checked,
                    static_cast<int>(cases.size()));
    }
    return 0;
}
