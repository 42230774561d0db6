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
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace

ProfileStore::ProfileStore(std::string directory, FileSystem& files)
    : directory_(std::move(directory)), files_(files) {}

const std::string& ProfileStore::directory() const { return Files::ensurePrivateDir(directory_); }

std::optional<std::string> ProfileStore::read(const char* name) const {
    auto text = files_.readAll(Files::join(directory(), name));
    if (!text || !Unicode::isValidUtf8(*text) || isBlank(*text)) return std::nullopt;
    return text;
}

void ProfileStore::write(const char* name, const std::string& text) const {
    (void)files_.writeAtomic(Files::join(directory(), name), text, 0600, FileSystem::Mode::keepOwn);
}

std::optional<std::string> ProfileStore::load() const { return read(kProfileFile); }
std::optional<std::string> ProfileStore::loadPending() const { return read(kPendingFile); }
void ProfileStore::save(const std::string& text) const { write(kProfileFile, text); }
void ProfileStore::savePending(const std::string& text) const { write(kPendingFile, text); }
void ProfileStore::remove() const { files_.remove(Files::join(directory(), kProfileFile)); }
void ProfileStore::removePending() const { files_.remove(Files::join(directory(), kPendingFile)); }

std::optional<Publication> ProfileStore::loadPublication() const {
    auto text = files_.readAll(Files::join(directory(), kPublicationFile));
    if (!text) return std::nullopt;
    auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    auto digest = record.find("digest");
    auto time = record.find("time");
    if (digest == record.end() || !digest->is_string() || time == record.end() || !time->is_number())
        return std::nullopt;
    return Publication{digest->get<std::string>(), time->get<double>()};
}

void ProfileStore::savePublication(const Publication& publication) const {
    const nlohmann::json record{{"digest", publication.digest}, {"time", publication.time}};
    (void)files_.writeAtomic(Files::join(directory(), kPublicationFile), record.dump(), 0600);
}

void ProfileStore::removePublication() const { files_.remove(Files::join(directory(), kPublicationFile)); }

std::optional<std::string> ProfileStore::loadFile(const char* name) const {
    return files_.readAll(Files::join(directory(), name));
}

void ProfileStore::saveFile(const char* name, const std::string& text) const {
    (void)files_.writeAtomic(Files::join(directory(), name), text, 0600);
}

void ProfileStore::removeFile(const char* name) const { files_.remove(Files::join(directory(), name)); }

}  // namespace kf
