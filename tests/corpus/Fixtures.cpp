#include "Fixtures.h"

#include <cstdlib>
#include <ctime>

namespace {
// Before main and before ICU first reads the zone or the locale: both are
// fixed for the whole process.
const bool kEnvironmentFixed = [] {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    ::tzset();
    return true;
}();
}  // namespace

namespace kf::test {

std::vector<Message> series(double start, int count, const std::string& text, int mineEvery) {
    std::vector<Message> out;
    for (int i = 0; i < count; ++i) {
        double t = start + 60.0 * i;
        bool mine = mineEvery > 0 && i % mineEvery == 0;
        out.push_back(mine ? sent(t, text) : received(t, text));
    }
    return out;
}

}  // namespace kf::test
