/*
 * Keeps the profile texts and small private records as files in one private folder, reading and
 * writing each through the injected FileSystem. read treats a missing, non-UTF-8 or
 * all-white-space file as absent, while loadFile returns whatever was read. Writes replace a file
 * atomically with mode 0600; only the profile texts pass keepOwn. Every path is built from
 * directory(), which makes sure the folder exists before each use, and setAside renames an
 * unreadable file to a free name rather than deleting it.
 */
#include "app/ProfileStore.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/Unicode.h"

namespace kf {

namespace {

// Only white space and line breaks, by the Unicode White_Space property;
// `text` is valid UTF-8.
bool isBlank(const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT yields a negative c for an ill-formed sequence, which counts as not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    // An empty text runs no iteration and counts as blank, so an empty file reads as absent.
    return true;
}

}  // namespace

ProfileStore::ProfileStore(std::string directory, FileSystem& files)
    : directory_(std::move(directory)), files_(files) {}

const std::string& ProfileStore::directory() const { return Files::ensurePrivateDir(directory_); }

std::optional<std::string> ProfileStore::read(const char* name) const {
    auto text = files_.readAll(Files::join(directory(), name));
    // UTF-8 is checked before isBlank, which assumes valid UTF-8.
    if (!text || !Unicode::isValidUtf8(*text) || isBlank(*text)) return std::nullopt;
    return text;
}

Status ProfileStore::write(const char* name, const std::string& text) const {
    return files_.writeAtomic(Files::join(directory(), name), text, 0600, FileSystem::Mode::keepOwn);
}

std::optional<std::string> ProfileStore::load() const { return read(kProfileFile); }
std::optional<std::string> ProfileStore::loadPending() const { return read(kPendingFile); }
Status ProfileStore::save(const std::string& text) const { return write(kProfileFile, text); }
Status ProfileStore::savePending(const std::string& text) const { return write(kPendingFile, text); }
void ProfileStore::remove() const { files_.remove(Files::join(directory(), kProfileFile)); }
void ProfileStore::removePending() const { files_.remove(Files::join(directory(), kPendingFile)); }

std::optional<Publication> ProfileStore::loadPublication() const {
    auto text = files_.readAll(Files::join(directory(), kPublicationFile));
    if (!text) return std::nullopt;
    // With exceptions off, malformed JSON gives a discarded value, which fails is_object below and
    // reads as absent.
    auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    auto digest = record.find("digest");
    auto time = record.find("time");
    if (digest == record.end() || !digest->is_string() || time == record.end() || !time->is_number())
        return std::nullopt;
    // Any JSON number, integer or floating, is accepted as the time and read as a double.
    return Publication{digest->get<std::string>(), time->get<double>()};
}

Status ProfileStore::savePublication(const Publication& publication) const {
    const nlohmann::json record{{"digest", publication.digest}, {"time", publication.time}};
    return files_.writeAtomic(Files::join(directory(), kPublicationFile), record.dump(), 0600);
}

void ProfileStore::removePublication() const { files_.remove(Files::join(directory(), kPublicationFile)); }

std::optional<std::string> ProfileStore::loadFile(const char* name) const {
    return files_.readAll(Files::join(directory(), name));
}

Status ProfileStore::saveFile(const char* name, const std::string& text) const {
    return files_.writeAtomic(Files::join(directory(), name), text, 0600);
}

Result<std::string> ProfileStore::setAside(const char* name, double now) const {
    const std::string from = Files::join(directory(), name);
    // The time is cut to whole seconds: with now 12.7 the first name tried is "<name>.damaged-12",
    // then "-2", "-3" and so on appended until a free one is found.
    std::string to = from + ".damaged-" + std::to_string(static_cast<long long>(now));
    // An earlier damaged copy of the same second is kept too.
    for (int n = 2; Files::exists(to); ++n) to = from + ".damaged-" + std::to_string(static_cast<long long>(now)) + "-" + std::to_string(n);
    // A failed move returns its error and no path.
    if (Status moved = files_.move(from, to); !moved) return moved.error();
    return to;
}

void ProfileStore::removeFile(const char* name) const { files_.remove(Files::join(directory(), name)); }

}  // namespace kf
