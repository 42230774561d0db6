// kf-gen-sample: writes a sample Messages database and address books.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/Files.h"
#include "tools/SampleGen.h"

namespace {

const char* const kUsage =
    "usage: kf-gen-sample --home DIR [--messages N] [--seed S] [--wal] [--contacts N] [--now UNIX_SECONDS]\n"
    "                     [--plant [--key PATH]] [--plant-events FILE [--events-seed S] [--events-key PATH]]\n"
    "                     [--body-only P]\n"
    "       kf-gen-sample --db PATH [--addressbook PATH] [options]\n"
    "\n"
    "Writes DIR/Library/Messages/chat.db and the address books\n"
    "DIR/Library/Application Support/AddressBook/AddressBook-v22.abcddb and\n"
    "DIR/Library/Application Support/AddressBook/Sources/<id>/AddressBook-v22.abcddb.\n"
    "--db and --addressbook name the files directly (the address book defaults to the\n"
    "database's folder). The same options always give the same files.\n"
    "  --messages N   rows of the message table (default 5000)\n"
    "  --seed S       chooses the people and the history (default 1)\n"
    "  --wal          leave the newest rows in a -wal file that is not checkpointed\n"
    "  --contacts N   people the user writes with (default 30)\n"
    "  --now T        the present as Unix seconds (default: a date fixed by the seed)\n"
    "  --plant        state a known set of life facts in some messages (the user's own,\n"
    "                 other people's news, private details) and write their key, by\n"
    "                 default planted-facts.json beside the database; the rest of the\n"
    "                 history stays as without it\n"
    "  --key PATH     where the key goes\n"
    "  --plant-events FILE  add the life events of FILE (JSON: each event's tellings as\n"
    "                 messages from \"me\" and \"them\" in chats of a role, with tapbacks) as new\n"
    "                 messages: 14 of the user's (4 in the last year, 4 one to three years back,\n"
    "                 6 older; 7 in English), 4 pieces of others' news, 3 private details and 12\n"
    "                 look-alikes; writes their key, by default planted-events.json beside the\n"
    "                 database\n"
    "  --events-seed S  chooses and places the events (default: --seed)\n"
    "  --events-key PATH  where the events' key goes\n"
    "  --body-only P  as current macOS writes them: since attributedBody began, a text is\n"
    "                 kept only there with chance P (0 to 1), and two bodies in five hold a\n"
    "                 data-detector result (default: P 0.3 in the last 2.5 years, plain bodies)\n";

// Copies the view because strtoll needs a NUL-terminated string. Only a fully consumed text
// counts, so "12x" and "0x10" fail and empty text is refused before parsing. strtoll itself skips
// leading whitespace, so " 5" gives 5.
bool parseNumber(std::string_view s, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    std::string copy(s);
    out = std::strtoll(copy.c_str(), &end, 10);
    return end && *end == '\0';
}

// Gives main's exit status. With no problem (--help) the usage goes to stdout and the result is 0.
// With a problem, the message and usage go to stderr and the result is 2.
int usage(const char* problem) {
    if (problem) std::fprintf(stderr, "kf-gen-sample: %s\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    return problem ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    kf::sample::GenOptions options;
    std::string home;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the option's value by advancing i, so the loop does not see the value again as an
        // argument. A missing value ends the process with status 2 at once instead of returning
        // through usage.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kf-gen-sample: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        // Shared by every numeric option; each parse overwrites it.
        long long n = 0;
        // Returns as soon as it is met, so arguments after it are never checked, even unknown
        // ones.
        if (a == "--help" || a == "-h") return usage(nullptr);
        // A repeated option overwrites its earlier value, so the last one given wins.
        if (a == "--home") home = value("--home");
        else if (a == "--db") options.dbPath = value("--db");
        else if (a == "--addressbook") options.addressBookPath = value("--addressbook");
        else if (a == "--wal") options.wal = true;
        else if (a == "--plant") options.plant = true;
        else if (a == "--key") options.keyPath = value("--key");
        else if (a == "--plant-events") options.eventsPath = value("--plant-events");
        else if (a == "--events-key") options.eventsKeyPath = value("--events-key");
        else if (a == "--events-seed") {
            if (!parseNumber(value("--events-seed"), n)) return usage("--events-seed needs a number");
            // Negative values are accepted and wrap to large unsigned seeds: -1 becomes 2^64-1.
            options.eventsSeed = static_cast<std::uint64_t>(n);
        }
        else if (a == "--messages") {
            // Zero is accepted here, unlike --contacts, whose floor is 1.
            if (!parseNumber(value("--messages"), n) || n < 0) return usage("--messages needs a number of 0 or more");
            options.messages = n;
        } else if (a == "--seed") {
            if (!parseNumber(value("--seed"), n)) return usage("--seed needs a number");
            options.seed = static_cast<std::uint64_t>(n);
        } else if (a == "--contacts") {
            if (!parseNumber(value("--contacts"), n) || n < 1 || n > 5000)
                return usage("--contacts needs a number from 1 to 5000");
            options.contacts = static_cast<int>(n);
        } else if (a == "--body-only") {
            char* end = nullptr;
            const char* text = value("--body-only");
            const double p = std::strtod(text, &end);
            // end == text catches text with no number at all, such as "abc" or "". *end != '\0'
            // catches trailing text. The negated range test also refuses NaN, since every
            // comparison with NaN is false: "0.5" passes, while "nan" and "1.5" are refused.
            if (!end || *end != '\0' || end == text || !(p >= 0 && p <= 1))
                return usage("--body-only needs a chance from 0 to 1");
            options.bodyOnly = p;
        } else if (a == "--now") {
            if (!parseNumber(value("--now"), n)) return usage("--now needs Unix seconds");
            options.now = n;
        } else {
            std::string msg = "unknown argument " + std::string(a);
            return usage(msg.c_str());
        }
    }
    // --home only fills paths that were not named directly, so --db or --addressbook given with
    // --home still win.
    if (!home.empty()) {
        if (options.dbPath.empty()) options.dbPath = home + "/Library/Messages/chat.db";
        if (options.addressBookPath.empty())
            options.addressBookPath = home + "/Library/Application Support/AddressBook/AddressBook-v22.abcddb";
    }
    // Without --home or --db there is nowhere to write, which is a usage error with status 2.
    if (options.dbPath.empty()) return usage("give --home or --db");
    // Without --addressbook or --home, the address book goes in the database's own folder under
    // its fixed file name.
    if (options.addressBookPath.empty())
        options.addressBookPath = kf::Files::join(kf::Files::dirName(options.dbPath), "AddressBook-v22.abcddb");

    // SQLite salts its -wal file with random numbers; seeding its generator
    // keeps even that file the same from run to run.
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, static_cast<int>(options.seed & 0x7FFFFFFF), nullptr);

    // A failed generation exits with status 1 after printing the error's description. This keeps
    // it apart from the usage errors above, which exit with 2.
    auto summary = kf::sample::SampleGen::generate(options);
    if (!summary) {
        std::fprintf(stderr, "kf-gen-sample: %s\n", summary.error().description.c_str());
        return 1;
    }
    // The summary of what was written goes to stdout, with the database path passed along for its
    // text.
    std::printf("%s\n", kf::sample::SampleGen::describe(*summary, options.dbPath).c_str());
    return 0;
}
