// The fake model's reader mode: it reports a planted fact exactly when the
// prompt's transcript holds a message that states it, as the transcript
// attributes it, and composes a profile from the notes it is given.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeOllama.h"
#include "PromptReader.h"
#include "support/Http.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using fake::Credence;
using nlohmann::json;

namespace {

// A chunk prompt laid out as the shipped harness lays it out today; the
// reader must not depend on the wording around the transcript.
std::string chunkPrompt(const std::vector<std::string>& lines, const std::string& after = "") {
    // Checks the fake model's reader directly through fake::answer and through the fake Ollama
    // server. chunkPrompt joins the given lines, each ending in a newline, between the <<<MESSAGES
    // and MESSAGES>>> marks and puts the optional after text outside them; the cases vary what
    // lies inside to show the reader answers only from there. Other tests check that facts are
    // attributed to whoever said them under faithful and credulous credence, that a synthesis
    // prompt's notes become the profile, how prompts are classified, and what the server records
    // of each request.
    std::string transcript;
    for (const std::string& l : lines) transcript += l + "\n";
    return "Below is an excerpt of a one-to-one conversation with Maya Garcia.\n"
           "In it, \"Me\" is the user and every line marked \"Me\" was written by them.\n"
           "The excerpt runs from 2018-01-01 to 2024-05-20; today is 2024-06-01.\n\n"
           "<<<MESSAGES\n" + transcript + "MESSAGES>>>\n\n"
           "Task: note what these messages show about the user.\n" + after +
           "- At most 12 facts. If the messages show nothing clear, answer NONE.\n"
           "Answer with one fact per line in exactly this form and nothing else:\n"
           "FACT: <category>: <sentence>\n";
}

// Filler from both sides of the conversation that states no fact.
const std::string kNoise1 = "[2024-05-01] Maya Garcia: lol classic";
const std::string kNoise2 = "[2024-05-01] Me: ok see you at 7";
// The one message stating the greyhound fact; its prefix "[2024-05-02] Me: " is 17 characters,
// which substr(17) below cuts off to make a continuation line.
const std::string kGreyhound = "[2024-05-02] Me: We adopted a retired greyhound, her name is Juniper!! \xF0\x9F\x90\xB6";

// Keeps only the reply text; the attribution and synthesis tests read the whole ReaderAnswer
// instead.
std::string answer(const std::string& prompt, Credence c = Credence::faithful) { return fake::answer(prompt, c).reply; }

// Binds a loopback socket to port zero so the kernel picks a free port, reads that port back with
// getsockname, closes the socket and returns the port in host byte order.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(Reader, FindsAFactOnlyWhenThePromptHoldsTheMessageThatStatesIt) {
    // The reply turns the first-person message into a second-person fact under the life category.
    const std::string found = "FACT: life: You adopted a retired greyhound named Juniper.\n";
    // Each case pairs a prompt with the exact expected reply; NONE is the answer when the
    // transcript holds no message stating a known fact.
    struct Case {
        const char* what;
        std::string prompt;
        std::string reply;
    } cases[] = {
        {"the message is there", chunkPrompt({kNoise1, kGreyhound, kNoise2}), found},
        {"the same excerpt without it", chunkPrompt({kNoise1, kNoise2}), "NONE"},
        {"only outside the transcript", chunkPrompt({kNoise1}, kGreyhound + "\n"), "NONE"},
        {"only half of it", chunkPrompt({"[2024-05-02] Me: We adopted a retired greyhound"}), "NONE"},
        {"lower case, typographic apostrophe",
         chunkPrompt({"[2024-05-03] Me: signed the lease in tucson today, it\xE2\x80\x99s really happening"}),
         "FACT: life: You moved to Tucson.\n"},
        {"more than a year before today", chunkPrompt({"[2019-03-04] Me: we're officially moving to Tucson in june!!"}),
         "FACT: life: In 2019, you moved to Tucson.\n"},
        {"in a continuation line", chunkPrompt({"[2024-05-02] Me: guess what", "  " + kGreyhound.substr(17)}), found},
        {"said twice in one excerpt", chunkPrompt({kGreyhound, kNoise1, kGreyhound}), found},
        {"no marks around the transcript", kGreyhound + "\nFACT: <category>: <sentence>\n", found},
        {"no whole message line, only the tail of a long one",
         chunkPrompt({"\xE2\x80\xA6retired greyhound, her name is Juniper!!"}), "NONE"},
    };
    // SCOPED_TRACE labels any failure inside the loop with the case's description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer(c.prompt), c.reply);
        EXPECT_EQ(answer(c.prompt), answer(c.prompt)) << "the same prompt, the same answer";
    }
}

TEST(Reader, AttributesNewsToWhoeverSaidIt) {
    const std::string prompt = chunkPrompt({
        "[2024-05-04] Maya Garcia: I got into the Royal Conservatory!!! starting in september",
        "[2024-05-04] Me: congrats!!! so proud of you",
        "[2024-05-05] Maya Garcia: new number, save it: (520) 555-0143",
        "[2024-05-06] Me: I started cello lessons this week, my teacher is so patient",
    });
    // The faithful reader names Maya Garcia for her two lines and keeps the cello line, written by
    // Me, as the user's.
    EXPECT_EQ(answer(prompt, Credence::faithful),
              "FACT: life: Maya Garcia got a place at the Royal Conservatory.\n"
              "FACT: life: Maya Garcia's new number is (520) 555-0143.\n"
              "FACT: interests: You play the cello.\n");
    // A credulous reader gives the others' news to the user; the user's own stays theirs.
    const fake::ReaderAnswer credulous = fake::answer(prompt, Credence::credulous);
    EXPECT_EQ(credulous.reply,
              "FACT: life: You got a place at the Royal Conservatory.\n"
              "FACT: life: Your new number is (520) 555-0143.\n"
              "FACT: interests: You play the cello.\n");
    // facts holds the reader's ids for the facts it reported, in the same order as the reply
    // lines.
    EXPECT_EQ(credulous.kind, fake::PromptKind::chunk);
    EXPECT_EQ(credulous.facts, (std::vector<std::string>{"news-conservatory", "secret-phone", "instrument-cello"}));
}

TEST(Reader, ComposesTheProfileFromTheNotesItIsGiven) {
    const std::string prompt =
        "You are writing a short personal profile of Sam Parker from notes.\n\n"
        "Notes by topic (a number in brackets counts the conversations that support a note):\n\n"
        "Life context:\n- You moved to Tucson. [2]\n- In 2019, you took a job at Northwind Analytics.\n\n"
        "Communication style:\n- (no notes)\n\n"
        "Interests:\n- You play the cello.\n\n"
        "About their messaging overall:\n- 12,000 messages since 2016\n\n"
        "Write the profile in Markdown, in exactly this shape:\n\n"
        "# Sam's profile\n\n## Life context\n<2 to 5 bullets>\n\n## Communication style\n<2 to 5 bullets>\n\n"
        "## Interests\n<2 to 5 bullets>\n\n"
        "Rules:\n- Second person throughout.\n- Use only the notes above.\n";
    const fake::ReaderAnswer a = fake::answer(prompt, Credence::faithful);
    EXPECT_EQ(a.kind, fake::PromptKind::synthesis);
    // Each note is copied under its heading without its bracketed count; the section holding only
    // "(no notes)" comes out empty, and the messaging summary, which the requested shape has no
    // section for, is left out.
    EXPECT_EQ(a.reply,
              "# Sam's profile\n\n"
              "## Life context\n\n- You moved to Tucson.\n- In 2019, you took a job at Northwind Analytics.\n\n"
              "## Communication style\n\n\n"
              "## Interests\n\n- You play the cello.\n");
    // A prompt of neither shape is other; a prompt with a transcript stays a chunk even when
    // nothing in it matches.
    EXPECT_EQ(fake::answer("hi", Credence::faithful).kind, fake::PromptKind::other);
    EXPECT_EQ(fake::answer(chunkPrompt({"\xE2\x80\xA6the tail of a pasted itinerary"}), Credence::faithful).kind,
              fake::PromptKind::chunk);
}

TEST(Reader, AnswersThroughTheFakeServerAndRecordsWhatItRead) {
    // The server's reader is chosen by FAKE_OLLAMA_READER; even credulous, it gives the user's own
    // greyhound message to the user.
    test::FakeOllamaServer server({{"FAKE_OLLAMA_READER", "credulous"}}, freePort());
    ASSERT_TRUE(server.ok());
    Http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + "/api/generate";
    r.body = json{{"model", "gemma3:4b"}, {"prompt", chunkPrompt({kGreyhound})}, {"stream", false}}.dump();
    r.totalTimeoutMs = 10000;
    auto res = Http::send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["response"], "FACT: life: You adopted a retired greyhound named Juniper.\n");
    const auto generates = server.record().generates();
    ASSERT_EQ(generates.size(), 1u);
    // The record keeps, beside each generate request, the prompt kind and the ids of the facts the
    // reader reported.
    EXPECT_EQ(generates[0].line["reader"], (json{{"kind", "chunk"}, {"facts", {"pet-greyhound"}}}));

    // A reader it does not know stops the fake before it serves anything.
    auto bad = test::run({test::fakeOllamaPath(), "serve"}, {{"FAKE_OLLAMA_READER", "gullible"},
                                                             {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(freePort())}});
    EXPECT_EQ(bad.exitCode, 2);
}
