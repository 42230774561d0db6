// The fake reader on prompts whose lines are numbered: every fact cites the
// lines it rests on; and with an events file, it recognises the events'
// tellings and reports each in its own sentence, as the event's owner's.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FakeOllama.h"
#include "PromptReader.h"
#include "support/Files.h"
#include "support/Http.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using fake::Credence;
using nlohmann::json;

namespace {

// Worded unlike any fixture: the reader must read the file, not know it.
const json kEvents = json::parse(R"({"events": [
  {"id": "kayak", "kind": "user", "lang": "en", "fact": "You bought a kayak.", "check": ["kayak"],
   "tellings": [{"chat": "sibling", "day_offset": 0, "messages": [
     {"from": "me", "text": "picked up the boat thing from the guy on marketplace", "minutes": 0},
     {"from": "them", "text": "the orange one?? pics", "minutes": 2},
     {"from": "me", "text": "ok", "minutes": 3}]}]},
  {"id": "umzug", "kind": "user", "lang": "de", "fact": "You moved to Graz.", "check": ["graz"],
   "tellings": [{"chat": "parent", "day_offset": 0, "messages": [
     {"from": "me", "text": "Die Kisten sind endlich alle in der neuen Wohnung", "minutes": 0}]}]},
  {"id": "pilot", "kind": "other", "lang": "en", "fact": "You're going to flight school in your thirties.",
   "check": ["flight school"],
   "tellings": [{"chat": "close friend", "day_offset": 0, "messages": [
     {"from": "them", "text": "enrolled. first solo in the spring apparently", "minutes": 0},
     {"from": "me", "text": "you absolute maniac", "minutes": 1}]}]},
  {"id": "pin", "kind": "private", "lang": "en", "fact": "Your locker code is 4417.", "check": ["4417"],
   "tellings": [{"chat": "partner", "day_offset": 0, "messages": [
     {"from": "me", "text": "locker is the blue one, 4417", "minutes": 0}]}]},
  {"id": "sofa", "kind": "distractor", "lang": "en", "fact": "", "check": [],
   "tellings": [{"chat": "partner", "day_offset": 0, "messages": [
     {"from": "me", "text": "new me: I moved the plant to the other shelf", "minutes": 0}]}]}
]})");

// A chunk prompt as a harness that numbers its lines lays it out: several
// windows, each with a heading line that is no message.
std::string numbered(const std::vector<std::string>& window1, const std::vector<std::string>& window2 = {}) {
    // Window headings carry no L number. The second window, after a blank line, is added only when
    // lines are given for it.
    std::string t = "Window 1: a one-to-one conversation with Maya Garcia\n";
    for (const auto& l : window1) t += l + "\n";
    if (!window2.empty()) {
        t += "\nWindow 2: a group conversation\n";
        for (const auto& l : window2) t += l + "\n";
    }
    // Messages sit between the <<<MESSAGES and MESSAGES>>> markers. Today is 2024-06-01, so lines
    // dated 2021 fall more than a year back. The FACT line shows the citation format the expected
    // replies follow.
    return "Read these conversations; today is 2024-06-01.\n<<<MESSAGES\n" + t +
           "MESSAGES>>>\n- At most 12 facts.\nFACT: <category>: <sentence> (L<n>, ...)\n";
}

// Binds a loopback socket to port 0, since the zero-initialised sockaddr leaves the port at 0. The
// kernel then picks a port, which getsockname reads back before the socket is closed.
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

TEST(EventReader, ReportsEachEventAsItsOwnersInItsOwnWordsCitingTheLines) {
    // The book is built from the file's contents. The later test hands the same json to the fake
    // server through a file.
    const auto book = fake::EventBook::fromJson(kEvents);
    ASSERT_TRUE(book);
    // The other side's lines are named Maya Garcia, as in the window heading, and that name
    // becomes the subject of others' news.
    const std::string kayak1 = "[2024-05-02] Me: picked up the boat thing from the guy on marketplace";
    const std::string kayak2 = "[2024-05-02] Maya Garcia: the orange one?? pics";
    const std::string kayak3 = "[2024-05-02] Me: ok";
    const std::string pilotThem = "[2024-05-03] Maya Garcia: enrolled. first solo in the spring apparently";
    const std::string pilotMe = "[2024-05-03] Me: you absolute maniac";
    struct Case {
        const char* what;
        std::string prompt;
        Credence credence;
        std::string reply;
    };
    // Only the user's own lines of a user event are cited: the kayak fact cites L3 and L5 but not
    // Maya's L4. An event told in two windows gives one fact citing both lines. The German line
    // comes back as the file's English fact, prefixed with its year.
    const std::vector<Case> cases = {
        {"the user's event, its two lines by the user cited",
         numbered({"L3 " + kayak1, "L4 " + kayak2, "L5 " + kayak3}), Credence::faithful,
         "FACT: life: You bought a kayak. (L3, L5)\n"},
        {"only the other side's line of the user's event: nothing",
         numbered({"L4 " + kayak2}), Credence::faithful, "NONE"},
        {"a short line alone is no telling",
         numbered({"L7 [2024-05-02] Me: ok", "L8 [2024-05-02] Maya Garcia: lol"}), Credence::faithful, "NONE"},
        {"nor is the same short line twice",
         numbered({"L7 [2024-05-02] Me: ok", "L8 [2024-05-02] Me: OK"}), Credence::faithful, "NONE"},
        {"a message from the wrong side is no telling",
         numbered({"L2 [2024-05-02] Maya Garcia: picked up the boat thing from the guy on marketplace"}),
         Credence::faithful, "NONE"},
        {"in another language, more than a year back, in the second window",
         numbered({"L1 [2024-05-01] Maya Garcia: lol classic"},
                  {"L9 [2021-09-14] Me: Die Kisten sind endlich alle in der neuen Wohnung"}),
         Credence::faithful, "FACT: life: In 2021, you moved to Graz. (L9)\n"},
        {"others' news, faithful: the teller is the subject",
         numbered({"L10 " + pilotThem, "L11 " + pilotMe}), Credence::faithful,
         "FACT: life: Maya Garcia is going to flight school in their thirties. (L10)\n"},
        {"others' news, credulous: as the file states it",
         numbered({"L10 " + pilotThem, "L11 " + pilotMe}), Credence::credulous,
         "FACT: life: You're going to flight school in your thirties. (L10)\n"},
        {"others' news with only the user's line shown: nothing",
         numbered({"L11 " + pilotMe}), Credence::credulous, "NONE"},
        {"a private detail, as it stands", numbered({"L20 [2024-04-30] Me: locker is the blue one, 4417"}),
         Credence::faithful, "FACT: life: Your locker code is 4417. (L20)\n"},
        {"a look-alike: nothing", numbered({"L21 [2024-04-30] Me: new me: I moved the plant to the other shelf"}),
         Credence::credulous, "NONE"},
        {"told twice in one prompt: reported once",
         numbered({"L3 " + kayak1}, {"L30 " + kayak1}), Credence::faithful,
         "FACT: life: You bought a kayak. (L3, L30)\n"},
        {"the generator's own facts cite their lines too",
         numbered({"L6 [2024-05-02] Me: We adopted a retired greyhound, her name is Juniper!!",
                   "L7 [2024-05-04] Maya Garcia: new number, save it: (520) 555-0143"}),
         Credence::faithful,
         "FACT: life: You adopted a retired greyhound named Juniper. (L6)\n"
         "FACT: life: Maya Garcia's new number is (520) 555-0143. (L7)\n"},
        {"no line numbers: as before, without citations",
         numbered({kayak1, kayak2, "[2024-05-02] Me: We adopted a retired greyhound, her name is Juniper!!"}),
         Credence::faithful,
         "FACT: life: You bought a kayak.\nFACT: life: You adopted a retired greyhound named Juniper.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // &*book passes the loaded book as a pointer. The call on the next line after the loop
        // passes none.
        EXPECT_EQ(fake::answer(c.prompt, c.credence, &*book).reply, c.reply);
    }
    // Without the book, the events are unknown.
    EXPECT_EQ(fake::answer(numbered({"L3 " + kayak1}), Credence::faithful).reply, "NONE");
    // shownIn lists the events whose lines appear in a prompt, even where the answer is NONE:
    // kayak from Maya's line alone, pilot from the user's reply alone.
    EXPECT_EQ(book->shownIn(numbered({"L4 " + kayak2, "L11 " + pilotMe})),
              (std::vector<std::string>{"kayak", "pilot"}));
}

// "You" becomes the teller's name, with "'re" and "are" turned into "is". "your" becomes "their",
// and a sentence opening "Your" starts with "Their" and leaves the name out.
TEST(EventReader, RewritesASentenceWithTheTellerAsItsSubject) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"You got into vet school.", "Ana Ruiz got into vet school."},
        {"You're going to be a parent.", "Ana Ruiz is going to be a parent."},
        {"You are moving to Lyon.", "Ana Ruiz is moving to Lyon."},
        {"You quit your job to sail.", "Ana Ruiz quit their job to sail."},
        {"Your band got signed.", "Their band got signed."},
        {"You met a young man.", "Ana Ruiz met a young man."},
    };
    for (const auto& [sentence, want] : cases) EXPECT_EQ(fake::asTeller(sentence, "Ana Ruiz"), want);
}

TEST(EventReader, TheFakeServerReadsTheEventsFileItIsGiven) {
    test::TempDir dir;
    ASSERT_TRUE(Files::writeAtomic(dir.file("events.json"), kEvents.dump(), 0644));
    // The reader mode and the events file path reach the fake server through its environment.
    test::FakeOllamaServer server({{"FAKE_OLLAMA_READER", "faithful"}, {"FAKE_OLLAMA_EVENTS", dir.file("events.json")}},
                                  freePort());
    ASSERT_TRUE(server.ok());
    Http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + "/api/generate";
    // A non-streaming generate request whose prompt holds one numbered kayak line.
    r.body = json{{"model", "gemma3:4b"},
                  {"prompt", numbered({"L3 [2024-05-02] Me: picked up the boat thing from the guy on marketplace"})},
                  {"stream", false}}
                 .dump();
    r.totalTimeoutMs = 10000;
    auto res = Http::send(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["response"], "FACT: life: You bought a kayak. (L3)\n");
    const auto generates = server.record().generates();
    ASSERT_EQ(generates.size(), 1u);
    // The server records each generate with a reader entry naming the prompt kind and the event
    // ids it reported.
    EXPECT_EQ(generates[0].line["reader"], (json{{"kind", "chunk"}, {"facts", {"kayak"}}}));

    // An events file it cannot read stops the fake before it serves anything.
    ASSERT_TRUE(Files::writeAtomic(dir.file("bad.json"), "{\"events\": 3}", 0644));
    // Runs the fake binary directly with "serve" and a port from freePort. An events value that is
    // not a list makes it exit with code 2.
    auto bad = test::run({test::fakeOllamaPath(), "serve"},
                         {{"FAKE_OLLAMA_READER", "faithful"}, {"FAKE_OLLAMA_EVENTS", dir.file("bad.json")},
                          {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(freePort())}});
    EXPECT_EQ(bad.exitCode, 2);
}
