#pragma once
// The three JSON/text views of the corpus that the harness reads.

#include <span>
#include <string>
#include <vector>

#include "messages/ChatDB.h"
#include "messages/Contacts.h"

namespace kf {

struct CorpusIndex {
    std::span<const Chat> chats;   // borrowed: the extraction result outlives the index
    NameMap names;
    std::vector<std::string> headlines;
    double now = 0;                // the present, seconds since the epoch ("last contact Nd ago")

    std::string chatsJSON() const;
    std::string transcript(long long id, const std::string& optsJSON) const;
    std::string headlinesJSON() const;
    // The user's messages that stand out in the whole history (Disclosures::scanJSON).
    std::string disclosuresJSON(const std::string& optsJSON) const;
};

namespace Distiller {
std::string displayName(const Chat& chat, const NameMap& names);
std::string period(const Chat& chat);
}  // namespace Distiller

}  // namespace kf
