#pragma once
// Plants life events written apart from the generator (a JSON file of
// events, each told in one or more conversations) into a generated history
// as new messages, and returns their key. The rest of the history keeps its
// texts, dates and speakers; only the ROWIDs after a planted message move up,
// since messages are numbered in date order.
//
// The file: {"events": [...]}, each event with "id", "kind" (user, other,
// private or distractor), "lang", "fact", "check" and "tellings"; a telling
// has "chat" (the role of whom it is told to: "close friend", "old friend",
// "sibling", "parent", "coworker", "partner", or "group of friends"),
// "day_offset" (days after the event's date), "messages" ({"from": "me" or
// "them", "text", "minutes"}) and optional "tapbacks" ({"on": message index,
// "kind": "love", "like", "dislike", "laugh", "emphasize" or "question"}).

#include <cstdint>
#include <nlohmann/json.hpp>

#include "support/Result.h"
#include "tools/SampleModel.h"

namespace kf::sample::gen {

// How many of each kind one history holds: the user's events by era
// (newest first) and by language, others' news, private details and
// look-alikes that are no news at all.
struct EventQuota {
    int lastYear = 4, oneToThree = 4, older = 6;
    int english = 7;             // of the user's events; the rest in other languages
    int others = 4, privates = 3, distractors = 12;
};

// Chooses the events with `rng`, places them, appends their messages (and
// tapbacks) to the history's rows and sorts its order again. Fails when the
// file is not of the format above. `plan`'s message counts grow with the
// rows added.
Result<nlohmann::json> plantEvents(const nlohmann::json& file, Plan& plan, History& history, const Eras& eras,
                                   Rng rng, const EventQuota& quota = {});

}  // namespace kf::sample::gen
