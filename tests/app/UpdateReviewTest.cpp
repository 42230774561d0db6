// Which new sentences of an automatic update wait for the user's look: those
// about someone else, health, money or family; and the reason they are told.

#include <gtest/gtest.h>

#include "app/UpdateReview.h"

namespace kf {
namespace {

using UpdateReview::Topic;

TEST(UpdateReview, SentencesAboutOthersAndPrivateMattersAreFound) {
    const std::vector<std::string> names{"Rosa Díaz", "Marco", "Alex Moreno"};
    const std::vector<std::string> owner{"Alex Moreno"};
    struct Case {
        const char* sentence;
        std::vector<Topic> topics;
    } cases[] = {
        {"You play the cello.", {}},
        {"You are vegetarian.", {}},
        {"You moved to Tucson in 2019.", {}},
        {"You learned Portuguese in Lisbon.", {}},
        {"Alex runs on Sunday mornings.", {}},                        // the owner's own name
        {"You are an illustrator.", {}},                                // "ill" is a word, not a start
        {"Rosa is training for a marathon.", {Topic::someoneElse}},     // a name of the sources
        {"You climb with Jamie.", {Topic::someoneElse}},                // "with" a capitalised name
        {"You borrowed Sam's car.", {Topic::someoneElse, Topic::money}},
        {"She started a new job in May.", {Topic::someoneElse}},
        {"You were diagnosed with asthma.", {Topic::health}},
        {"You see a therapist every week.", {Topic::health}},
        {"You are saving for a mortgage.", {Topic::money}},
        {"Your salary went up this year.", {Topic::money}},
        {"Your mum moved in with you.", {Topic::family}},
        {"You and your wife are expecting a baby.", {Topic::family}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateReview::topicsOf(c.sentence, names, owner), c.topics) << c.sentence;
}

TEST(UpdateReview, TheReasonCountsTheSentencesAndNamesWhatTheySpeakOf) {
    const std::vector<std::string> none;
    EXPECT_EQ(UpdateReview::holdReason({"You play the cello.", "You are vegetarian."}, none, none), std::nullopt);
    EXPECT_EQ(UpdateReview::holdReason({}, none, none), std::nullopt);
    EXPECT_EQ(UpdateReview::holdReason({"You play the cello.", "You climb with Jamie."}, none, none),
              "1 new sentence mentions someone else: look before it goes public");
    EXPECT_EQ(UpdateReview::holdReason({"You climb with Jamie.", "Your salary went up.", "Your mum visits."}, none, none),
              "3 new sentences mention someone else or speak of money or family matters: look before they go public");
    EXPECT_EQ(UpdateReview::holdReason({"You take insulin for diabetes.", "Your rent went up."}, none, none),
              "2 new sentences speak of health or money: look before they go public");
}

}  // namespace
}  // namespace kf
