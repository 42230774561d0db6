/*
 * Summary figures for an extraction result. compute fills every field in one pass over the chats,
 * and headlines turns them into display lines, calling spanDescription for the history's length.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/ChatDB.h"
#include "messages/Contacts.h"

namespace kf {

struct CorpusStats {
    std::int64_t totalMessages = 0;
    std::int64_t sentMessages = 0;
    std::int64_t chatCount = 0;
    std::optional<double> firstDate;
    std::optional<double> lastDate;
    std::vector<std::pair<std::string, std::int64_t>> topContacts;
    // Local hour 0 to 23, set only when the user sent at least one message.
    std::optional<int> busiestHour;
    std::int64_t medianSentLength = 0;
    std::int64_t tapbacksGiven = 0;

    static CorpusStats compute(const ExtractionResult& result, const NameMap& names);
    std::optional<std::string> spanDescription() const;
    std::vector<std::string> headlines() const;
};

}  // namespace kf
