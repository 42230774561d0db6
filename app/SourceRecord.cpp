/*
 * Saves and loads the record of the last build as one JSON object in the support folder, and
 * compares it with the current settings for the application model. load accepts only a complete,
 * correctly typed record. recordedSource also drops a record made with other models. recordSource
 * writes a fresh record, or deletes the file when no stamp could be taken, so a later refresh has
 * nothing to match and builds.
 */
#include "app/SourceRecord.h"

#include <nlohmann/json.hpp>

#include "app/ModelPrivate.h"
#include "support/Files.h"

namespace kf {

namespace {

using nlohmann::json;

json fileJSON(const MessageSource::FileStamp& f) { return {{"size", f.size}, {"modifiedNs", f.modifiedNs}}; }

// Only a JSON integer is read; a float or a string under the key fails, and out is left unchanged.
bool readInt(const json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool readString(const json& object, const char* key, std::string& out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Both size and modifiedNs must be integers. size may already be written when modifiedNs fails,
// but load then discards the whole record.
bool readFile(const json& object, const char* key, MessageSource::FileStamp& out) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() && readInt(*it, "size", out.size) &&
           readInt(*it, "modifiedNs", out.modifiedNs);
}

std::string pathIn(const std::string& supportDir) { return Files::join(supportDir, SourceRecord::kFile); }

}  // namespace

std::optional<SourceRecord> SourceRecord::load(const std::string& supportDir, FileSystem& files) {
    auto text = files.readAll(pathIn(supportDir));
    if (!text) return std::nullopt;
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object, so a corrupt file reads as no record.
    const json j = json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    SourceRecord r;
    auto mark = j.find("mark");
    // Every field is required: a single missing or mistyped one yields nothing rather than a
    // partial record.
    if (!readString(j, "database", r.stamp.database) || !readFile(j, "file", r.stamp.file) ||
        !readFile(j, "log", r.stamp.log) || mark == j.end() || !mark->is_object() ||
        !readInt(*mark, "lastRowId", r.mark.lastRowId) || !readInt(*mark, "lastDate", r.mark.lastDate) ||
        !readInt(*mark, "rows", r.mark.rows) || !readString(j, "model", r.model) ||
        !readString(j, "synthesisModel", r.synthesisModel))
        return std::nullopt;
    return r;
}

void SourceRecord::save(const std::string& supportDir, FileSystem& files) const {
    const json j{{"database", stamp.database},
                 {"file", fileJSON(stamp.file)},
                 {"log", fileJSON(stamp.log)},
                 {"mark", {{"lastRowId", mark.lastRowId}, {"lastDate", mark.lastDate}, {"rows", mark.rows}}},
                 {"model", model},
                 {"synthesisModel", synthesisModel}};
    (void)files.writeAtomic(pathIn(Files::ensurePrivateDir(supportDir)),
                            j.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

void SourceRecord::remove(const std::string& supportDir, FileSystem& files) { files.remove(pathIn(supportDir)); }

}  // namespace kf

// --- the application model's record ------------------------------------------

namespace kf {

std::optional<SourceRecord> AppModel::Private::recordedSource() const {
    const Settings& settings = m.deps_.settings;
    auto record = SourceRecord::load(settings.supportDir, m.deps_.files);
    // A record from a different model or synthesis model counts as none. Changing either in the
    // settings makes the next refresh build even when the messages file is unchanged.
    if (!record || record->model != settings.model || record->synthesisModel != settings.synthesisModel)
        return std::nullopt;
    return record;
}

void AppModel::Private::recordSource(const std::optional<MessageSource::Stamp>& stamp, const MessagesMark& mark) {
    const Settings& settings = m.deps_.settings;
    // With no stamp, the old record is removed so that its stale stamp cannot match a later one
    // and skip a needed build.
    if (!stamp) {
        SourceRecord::remove(settings.supportDir, m.deps_.files);
        return;
    }
    SourceRecord{*stamp, mark, settings.model, settings.synthesisModel}.save(settings.supportDir, m.deps_.files);
}

}  // namespace kf
