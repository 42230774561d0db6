#pragma once
// The fake model's reader mode: it reads the transcript in a prompt and
// answers, in the harness's fact-line format, exactly the planted facts
// (tools/PlantedFacts.h) that the transcript's messages state, attributed as
// the transcript shows them. It is the best any model could do on a planted
// history, and it knows nothing but the prompt: not the key, not which history
// the prompt came from.
//
// The prompt is read by its shapes, not by its wording: transcript lines are
// "[yyyy-mm-dd] Author: text" with continuation lines indented by blanks,
// between marks that begin with "<<<" and end with ">>>" when there are any;
// the author "Me" is the user. A prompt with such lines is a chunk prompt; one
// without them that lays out a Markdown profile ("# title", "## heading") and
// notes under "Heading:" labels is a synthesis prompt.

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
    std::string date;     // yyyy-mm-dd
    std::string author;   // "Me" for the user
    std::string text;     // continuation lines joined by a line feed
};

// The messages of every transcript in the prompt, in order.
std::vector<TranscriptMessage> transcriptMessages(std::string_view prompt);

PromptKind classify(std::string_view prompt);

struct ReaderAnswer {
    PromptKind kind = PromptKind::other;
    std::string reply;
    std::vector<std::string> facts;   // ids of the planted facts reported (chunk prompts)
};

// The same prompt always gets the same answer.
ReaderAnswer answer(std::string_view prompt, Credence credence);

}  // namespace kf::fake
