// Days as the harness reads them, under locales whose calendars and digits
// are not the Gregorian calendar's ASCII ones (CTest runs this suite under
// Thai, Persian and Egyptian Arabic locales, in a zone with daylight saving).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "support/Unicode.h"

namespace kf {
namespace {

// Before ICU first reads the zone: one with daylight saving.
const bool kZoneFixed = [] {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    return true;
}();

// 2024-11-03 in America/New_York lasts 25 hours: at 02:00 the clocks go back.
constexpr double kNov3Start = 1730606400;            // 2024-11-03 00:00 EDT
constexpr double kNov3Late = 1730694600;             // 2024-11-03 23:30 EST
constexpr double kNov4Start = 1730696400;            // 2024-11-04 00:00 EST

Message said(double date, std::string text) {
    Message m;
    m.date = date;
    m.isFromMe = true;
    m.setText(std::move(text));
    return m;
}

class Days : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kZoneFixed;
        const char* locale = std::getenv("LC_ALL");
        if (!locale || std::string(locale).rfind("en", 0) == 0 || std::string(locale) == "C")
            GTEST_SKIP() << "runs under CTest's locales (LC_ALL=th_TH.UTF-8, fa_IR.UTF-8, ar_EG.UTF-8)";
    }
};

TEST_F(Days, TheUsersCalendarWritesTheDayDifferently) {
    // Without this the tests below would prove nothing about the locale.
    EXPECT_NE(Unicode::formatDate(kNov3Late, "yyyy-MM-dd"), "2024-11-03") << std::getenv("LC_ALL");
}

TEST_F(Days, MachineDaysAreGregorianWithAsciiDigits) {
    EXPECT_EQ(Unicode::isoDay(kNov3Start), "2024-11-03");
    EXPECT_EQ(Unicode::isoDay(kNov3Late), "2024-11-03");
    EXPECT_EQ(Unicode::isoDay(kNov4Start), "2024-11-04");
    EXPECT_EQ(Unicode::parseDay("2024-11-03"), kNov3Start);
    EXPECT_EQ(Unicode::parseDayEnd("2024-11-03"), kNov4Start);

    std::vector<Chat> chats(1);
    chats[0].identifier = "+15551234567";
    chats[0].messages = {said(kNov3Start + 60, "early"), said(kNov3Late, "late"), said(kNov4Start + 60, "next")};
    CorpusIndex index{chats, {}, {}, kNov4Start + 86400};
    const auto list = nlohmann::json::parse(index.chatsJSON());
    EXPECT_EQ(list[0]["stats"]["firstDay"], "2024-11-03");
    EXPECT_EQ(list[0]["stats"]["lastDay"], "2024-11-04");
    // The last hour of a 25-hour day is still that day.
    EXPECT_EQ(index.transcript(0, R"({"fromDate": "2024-11-03", "toDate": "2024-11-03"})"),
              "[2024-11-03] Me: early\n[2024-11-03] Me: late");
    EXPECT_EQ(index.transcript(0, R"({"fromDate": "2024-11-04"})"), "[2024-11-04] Me: next");
}

}  // namespace
}  // namespace kf
