/*
 * Implements the server's operator commands, each returning a process exit code: keygen creates a
 * signing key file and prints its public key, sign checks a harness file and writes its signature
 * beside it, and reports lists stored reports or prints one. Every failure goes to standard error
 * with the program's prefix and exit code 1 through fail. Report text passes through terminalSafe
 * before it is printed, and printable also shortens it to a number of graphemes.
 */
#include "server/Commands.h"

#include <cctype>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/Crypto.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "support/Time.h"
#include "support/Unicode.h"

namespace kf::server::Commands {

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "keelfold-server: %s\n", text.c_str());
    return 1;
}

// Creates the file, failing when it exists, so a key is never replaced.
Status writeNewPrivateFile(const std::string& path, const std::string& bytes) {
    // O_EXCL makes creation fail if the path exists, even when it appeared after a caller's own
    // check.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(errno, "Couldn't create " + path);
    ::fchmod(fd, 0600);
    // A short write counts as failure, and fsync makes the bytes durable before success is
    // reported.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    // errno is saved before close can change it.
    int err = errno;
    // A failing close also fails the write, and the descriptor is closed either way.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return systemError(err, "Couldn't write " + path);
    }
    return okStatus();
}

}  // namespace

std::string terminalSafe(std::string_view text, bool keepNewlines) {
    // Report fields come from anyone on the network: no control character
    // (C0, DEL, C1) and no bidirectional override reaches the operator's
    // terminal; each shows as its \u escape instead.
    const std::string valid = Unicode::repairUtf8(text);
    std::string out;
    out.reserve(valid.size());
    const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
    for (std::size_t i = 0; i < valid.size();) {
        const unsigned char c = p[i];
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k) cp = cp << 6 | (p[i + k] & 0x3F);
        // C1 controls 0x80 to 0x9F are two-byte sequences in UTF-8, so they are caught by code
        // point, not by byte.
        const bool control = (cp < 0x20 && !(keepNewlines && cp == '\n')) || (cp >= 0x7F && cp <= 0x9F);
        const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                          (cp >= 0x2066 && cp <= 0x2069);
        if (control || bidi) out += Strings::format("\\u%04X", static_cast<unsigned>(cp));
        else out.append(valid, i, len);
        i += len;
    }
    return out;
}

namespace {

std::string printable(const std::string& text, std::size_t maxChars) {
    std::string safe = terminalSafe(text, false);
    // Past maxChars graphemes it keeps maxChars-1 and adds an ellipsis, so the result counts
    // exactly maxChars: with 8, seven graphemes and "…".
    return Unicode::graphemeCount(safe) > maxChars ? Unicode::firstGraphemes(safe, maxChars - 1) + "\u2026" : safe;
}

}  // namespace

int keygen(const std::string& keyFile) {
    // This check gives a clear message; writeNewPrivateFile's O_EXCL still refuses a file created
    // in between.
    if (Files::exists(keyFile))
        return fail(keyFile + " already exists; keygen never replaces a key (remove the file first if you mean to)");
    auto key = Crypto::SigningKey::generate();
    Status written = writeNewPrivateFile(keyFile, key.fileText());
    if (!written) return fail(written.error().description);
    // Only the public key goes to standard output, so it can be captured; the advice goes to
    // standard error.
    std::printf("%s\n", key.publicKeyBase64().c_str());
    std::fprintf(stderr,
                 "Signing key written to %s; keep it private. Set the application's "
                 "KF_HARNESS_PUBKEY to the public key above.\n",
                 keyFile.c_str());
    return 0;
}

int sign(const std::string& keyFile, const std::string& harnessFile) {
    auto keyText = Files::read(keyFile);
    if (!keyText) return fail("Couldn't read the key file " + keyFile);
    struct stat st {};
    // Any group or other permission bit triggers the warning; signing goes on.
    if (::stat(keyFile.c_str(), &st) == 0 && (st.st_mode & 077))
        std::fprintf(stderr, "keelfold-server: warning: %s can be read by other accounts; chmod 600 it\n",
                     keyFile.c_str());
    auto key = Crypto::SigningKey::fromFileText(*keyText);
    if (!key) return fail(keyFile + ": " + key.error().description);

    auto harness = Files::read(harnessFile);
    if (!harness) return fail("Couldn't read " + harnessFile);
    // The application runs only a harness it can decode that defines
    // distill; signing anything else would publish something it refuses.
    if (!Unicode::isValidUtf8(*harness)) return fail(harnessFile + " is not valid UTF-8");
    if (harness->find("function distill") == std::string::npos)
        return fail(harnessFile + " does not contain \"function distill\"");

    std::string signature = key->signBase64(*harness);
    // The fresh signature is checked against the key's own public key before anything is written.
    if (!Crypto::verify(*harness, signature, key->publicKeyBase64()))
        return fail("the signature did not verify; nothing written");
    std::string sigFile = harnessFile + ".sig";
    // Written atomically with mode 0644, since the signature is public.
    Status written = Files::writeAtomic(sigFile, signature + "\n", 0644);
    if (!written) return fail(written.error().description);
    std::printf("signed %s (%zu bytes) into %s\npublic key: %s\n", harnessFile.c_str(), harness->size(),
                sigFile.c_str(), key->publicKeyBase64().c_str());
    return 0;
}

// The app shows a report's last six characters as its reference.
constexpr std::size_t kShortestReference = 6;

int reports(Store& store, const std::string& where, const std::string& reportId,
            const std::function<std::string(const Report&)>& trajectoryPlace) {
    if (!reportId.empty()) {
        // The whole id, or the reference the app shows: its last characters,
        // as a person reads them out (any case), when only one id ends so.
        std::string id;
        // Lowercased, so a reference read out in capitals still matches the lowercase hex ids.
        for (char c : reportId) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only input that is not a full id and is 6 to 29 hex characters is tried as a reference.
        if (!Crypto::isId(id) && id.size() >= kShortestReference && id.size() < 30 &&
            id.find_first_not_of("0123456789abcdef") == std::string::npos) {
            auto all = store.reports();
            if (!all) return fail(all.error().description);
            std::vector<std::string> matching;
            for (const Report& r : *all)
                if (r.id.size() > id.size() && r.id.compare(r.id.size() - id.size(), id.size(), id) == 0)
                    matching.push_back(r.id);
            if (matching.size() > 1) {
                std::string list;
                for (const std::string& m : matching) list += "\n  " + m;
                return fail("more than one report ends in " + reportId + ":" + list);
            }
            // With no match, id stays as typed and the lookup below finds nothing.
            if (matching.size() == 1) id = matching.front();
        }
        // Input that is still not an id gets "no report" without asking the store.
        auto found = Crypto::isId(id) ? store.report(id) : Result<std::optional<Report>>(std::optional<Report>());
        if (!found) return fail(found.error().description);
        // The typed text is escaped, since it is echoed as given.
        if (!*found) return fail("no report " + terminalSafe(reportId, false) + " in " + where);
        const Report& r = **found;
        std::printf("id: %s\ntime: %s\ntrigger: %s\nstage: %s\n", r.id.c_str(), Time::iso8601UTC(r.created).c_str(),
                    printable(r.trigger, 200).c_str(), printable(r.stage, 200).c_str());
        if (r.trajectoryBytes > 0)
            std::printf("trajectory: %s (%llu bytes, gzip)\n", trajectoryPlace(r).c_str(),
                        static_cast<unsigned long long>(r.trajectoryBytes));
        else
            std::printf("trajectory: none\n");
        // Parses without exceptions; a body that is not JSON is shown as stored.
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        // Valid JSON is re-indented by two spaces, and ill-formed UTF-8 in its strings is replaced
        // rather than thrown on.
        std::string shown = body.is_discarded() ? r.body : body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // keepNewlines keeps the indentation's line breaks while every other control character is
        // escaped.
        std::printf("\n%s\n", terminalSafe(shown, true).c_str());
        return 0;
    }

    auto all = store.reports();
    if (!all) return fail(all.error().description);
    if (all->empty()) {
        std::printf("no reports in %s\n", where.c_str());
        return 0;
    }
    // Widths match the row format below; trigger is shortened to 8 graphemes for its column and
    // stage to 60.
    std::printf("%-30s  %-20s  %-8s  %s\n", "ID", "TIME (UTC)", "TRIGGER", "STAGE");
    for (const Report& r : *all) {
        std::string stage = printable(r.stage, 60);
        std::string trigger = printable(r.trigger, 8);
        std::printf("%-30s  %-20s  %-8s  %s%s\n", r.id.c_str(), Time::iso8601UTC(r.created).c_str(),
                    trigger.c_str(), stage.c_str(), r.trajectoryBytes > 0 ? "  [trajectory]" : "");
    }
    return 0;
}

}  // namespace kf::server::Commands
