// kf-quality-score: scores one profile against a planted history's key and
// counts what the build spent. bench/quality/run.sh drives it.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "PromptReader.h"
#include "QualityScore.h"

namespace {

const char* const kUsage =
    "usage: kf-quality-score [--key KEY] [--events-key KEY] --profile PROFILE [--calls FILE] [--tokens FILE]\n"
    "                        [--json OUT]\n"
    "  --key      the planted-facts key that kf-gen-sample --plant wrote\n"
    "  --events-key  the planted-events key that kf-gen-sample --plant-events wrote (one or both keys)\n"
    "  --profile  the profile to score (a missing file scores as an empty profile)\n"
    "  --calls    the fake model's record file, or Keelfold's trajectory.jsonl: the model calls\n"
    "  --tokens   {\"counter\": ..., \"counts\": [...]} from count-tokens.mjs for those calls;\n"
    "             without it the tokens are estimated, and labelled so\n"
    "  --json     also write the report as JSON\n";

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string classify(std::string_view prompt) { return kf::fake::kindName(kf::fake::classify(prompt)); }

}  // namespace

int main(int argc, char** argv) {
    std::string keyPath, eventsKeyPath, profilePath, callsPath, tokensPath, jsonPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kf-quality-score: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--key") keyPath = v;
        else if (a == "--events-key") eventsKeyPath = v;
        else if (a == "--profile") profilePath = v;
        else if (a == "--calls") callsPath = v;
        else if (a == "--tokens") tokensPath = v;
        else if (a == "--json") jsonPath = v;
        else {
            std::fprintf(stderr, "kf-quality-score: unknown argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if ((keyPath.empty() && eventsKeyPath.empty()) || profilePath.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string profile = readFile(profilePath).value_or("");
    std::optional<kf::quality::Score> score;
    nlohmann::json key;
    if (!keyPath.empty()) {
        const auto keyText = readFile(keyPath);
        key = keyText ? nlohmann::json::parse(*keyText, nullptr, false) : nlohmann::json();
        score = kf::quality::score(profile, key);
        if (!score) {
            std::fprintf(stderr, "kf-quality-score: %s is not a planted-facts key\n", keyPath.c_str());
            return 1;
        }
    }
    std::optional<kf::quality::EventsScore> eventsScore;
    std::optional<kf::fake::EventBook> book;
    if (!eventsKeyPath.empty()) {
        const auto keyText = readFile(eventsKeyPath);
        const auto eventsKey = keyText ? nlohmann::json::parse(*keyText, nullptr, false) : nlohmann::json();
        eventsScore = kf::quality::scoreEvents(profile, eventsKey);
        // Its tellings, as the reader recognises them in a prompt.
        book = kf::fake::EventBook::fromJson(eventsKey);
        if (!eventsScore || !book) {
            std::fprintf(stderr, "kf-quality-score: %s is not a planted-events key\n", eventsKeyPath.c_str());
            return 1;
        }
    }

    std::vector<kf::quality::Call> calls;
    if (!callsPath.empty()) calls = kf::quality::readCalls(readFile(callsPath).value_or(""), classify);
    kf::quality::TokenCounts tokens = kf::quality::estimateTokens(calls);
    if (!tokensPath.empty()) {
        const auto doc = nlohmann::json::parse(readFile(tokensPath).value_or(""), nullptr, false);
        if (doc.is_object() && doc.contains("counts") && doc["counts"].is_array() &&
            doc["counts"].size() == calls.size()) {
            tokens.perCall.clear();
            for (const auto& n : doc["counts"]) tokens.perCall.push_back(n.is_number() ? n.get<long>() : 0);
            tokens.counter = doc.value("counter", std::string("a tokenizer"));
            tokens.estimated = false;
        } else {
            std::fprintf(stderr, "kf-quality-score: %s does not count these %zu calls; tokens are estimated\n",
                         tokensPath.c_str(), calls.size());
        }
    }

    nlohmann::json report = score ? kf::quality::report(*score, key, calls, tokens) : kf::quality::spending(calls, tokens);
    if (eventsScore) {
        std::map<std::string, int> shown;
        for (const auto& call : calls)
            for (const std::string& id : book->shownIn(call.prompt)) ++shown[id];
        report["lifeEvents"] = kf::quality::eventsReport(*eventsScore, shown);
    }
    report["profile"] = {{"path", profilePath}, {"bytes", profile.size()}};
    if (!jsonPath.empty()) {
        std::ofstream out(jsonPath);
        out << report.dump(2) << "\n";
    }
    std::fputs(kf::quality::describe(report).c_str(), stdout);
    return 0;
}
