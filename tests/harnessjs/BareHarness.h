#pragma once
// The harness script, or some of its parts, in a bare JavaScriptCore context,
// with inert stand-ins for the host objects, so that its inner functions can
// be called one by one. Also the privacy cases that the harness tests and the
// privacy benchmark share.

#include <JavaScriptCore/JavaScript.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Result.h"

namespace kf::test {

// Names of parts of the shipped harness (resources/harness/NAME.js).
struct HarnessParts {
    std::vector<std::string> names;
};

class BareHarness {
public:
    // A whole harness script.
    explicit BareHarness(const std::string& source);
    // Only the named parts, each run as a script of its own in the order the
    // build joins them, so that a part that needs a later one while loading
    // fails to load here.
    explicit BareHarness(const HarnessParts& parts);
    ~BareHarness();
    BareHarness(const BareHarness&) = delete;
    BareHarness& operator=(const BareHarness&) = delete;

    // Why the script did not load; empty when it did.
    const std::string& loadError() const { return loadError_; }

    // The value of a JavaScript expression, passed through JSON.stringify
    // (undefined gives null); a thrown exception gives its text as the error.
    Result<nlohmann::json> eval(const std::string& expression);

    // A JSON value written as a JavaScript literal.
    static std::string literal(const nlohmann::json& value);

private:
    JSGlobalContextRef ctx_ = nullptr;
    std::string loadError_;
};

// A sentence, written to the user as the model writes them, that the harness
// must withhold (go) or publish unchanged (stay).
struct PrivacyCase {
    std::string kind;
    std::string text;
    bool go = false;
};

std::vector<PrivacyCase> loadPrivacyCases(const std::string& path);

// Whether a case holds as a fact (FactStore.add) and as a sentence between
// two harmless ones on a profile line (redactProfile); `detail` says what
// came out where it does not.
struct PrivacyOutcome {
    bool asFact = false;
    bool inProfile = false;
    std::string detail;
};

PrivacyOutcome checkPrivacyCase(BareHarness& harness, const PrivacyCase& c);

}  // namespace kf::test
