#pragma once
// The fake model's reader mode: it reads the transcript in a prompt and
// answers, in the harness's fact-line format, exactly the planted facts
// (tools/PlantedFacts.h) that the transcript's messages state, attributed as
// the transcript shows them. It is the best any model could do on a planted
// history, and it knows nothing but the prompt: not the key, not which history
// the prompt came from.
//
// The prompt is read by its shapes, not by its wording: transcript lines are
// "[yyyy-mm-dd] Author: text", or "L12 [yyyy-mm-dd] Author: text" where the
// prompt numbers its lines, with continuation lines indented by blanks,
// between marks that begin with "<<<" and end with ">>>" when there are any
// (other lines inside, such as a heading before each window of conversation,
// are skipped); the author "Me" is the user. A prompt with such lines is a
// chunk prompt; one without them that lays out a Markdown profile ("# title",
// "## heading") and notes under "Heading:" labels is a synthesis prompt.
//
// Where the lines are numbered, each fact ends with the numbers of the lines
// it rests on: "FACT: life: You moved to Tucson. (L12, L15)".

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kf::fake {

enum class PromptKind { chunk, synthesis, other };

const char* kindName(PromptKind kind);

// How the reader takes other people's news and private details about them.
enum class Credence {
    faithful,    // as theirs: "Maya Garcia got a place at ..."
    credulous,   // as the user's, in the second person, as small models often do: "You got a place at ..."
};

struct TranscriptMessage {
    std::optional<long> line;   // the prompt's number for the line, when it gives one
    std::string date;     // yyyy-mm-dd
    std::string author;   // "Me" for the user
    std::string text;     // continuation lines joined by a line feed
};

// The messages of every transcript in the prompt, in order.
std::vector<TranscriptMessage> transcriptMessages(std::string_view prompt);

PromptKind classify(std::string_view prompt);

// Life events from an events file (tools/EventPlanter.h gives the format),
// as a reader who knows what each telling means would recognise them: a
// transcript message is one of a telling's when its text is the same (as
// normalizedForMatch compares them) and it comes from the same side ("me":
// the author "Me"; "them": anyone else). A short message ("WHAT", "ok")
// counts only beside another of the same telling's messages, since the rest
// of a history says such things too.
class EventBook {
public:
    struct Event {
        std::string id, kind, fact;
    };
    // A transcript message that is one of an event's.
    struct Shown {
        std::size_t event;     // index into events()
        std::size_t message;   // index into the transcript's messages
        bool fromMe;
    };

    // Nothing when `file` is not of the format.
    static std::optional<EventBook> fromJson(const nlohmann::json& file);

    const std::vector<Event>& events() const { return events_; }
    std::vector<Shown> shown(const std::vector<TranscriptMessage>& messages) const;
    // The ids of the events one of whose messages the prompt holds.
    std::vector<std::string> shownIn(std::string_view prompt) const;

private:
    struct Said {
        std::size_t event, telling, message;
        bool fromMe;
    };
    std::vector<Event> events_;
    std::map<std::string, std::vector<Said>> said_;   // normalised text -> where it is said
};

struct ReaderAnswer {
    PromptKind kind = PromptKind::other;
    std::string reply;
    std::vector<std::string> facts;   // ids of the planted facts and events reported (chunk prompts)
};

// The same prompt always gets the same answer. With `events`, the reader also
// reports the events whose tellings the transcript holds, each once, in its
// own words (the event's fact sentence, never the messages'): the user's when
// one of the user's lines of it is shown, someone else's news when one of
// theirs is (faithful: with the teller as the subject), a private detail
// when any of its lines is; look-alikes that are no news, never.
ReaderAnswer answer(std::string_view prompt, Credence credence, const EventBook* events = nullptr);

// "You're going to be a parent." told by Maya Garcia: "Maya Garcia is going
// to be a parent." ("You're"/"You are" -> "<name> is", "You" -> "<name>",
// "your" -> "their").
std::string asTeller(const std::string& sentence, const std::string& name);

}  // namespace kf::fake
