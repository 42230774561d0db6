#pragma once
// What the last successful build read, kept in the support folder so that a
// refresh can tell, before it copies or reads anything, that there is
// nothing new: the messages file's stamp, what the extraction found in it,
// and the models that read it.

#include <optional>
#include <string>

#include "messages/ChatDB.h"
#include "messages/MessageSource.h"
#include "support/FileSystem.h"

namespace kf {

struct SourceRecord {
    static constexpr const char* kFile = "source.json";

    MessageSource::Stamp stamp;
    MessagesMark mark;
    std::string model;
    std::string synthesisModel;
    bool operator==(const SourceRecord&) const = default;

    // Nothing when the file is missing or not a whole record.
    static std::optional<SourceRecord> load(const std::string& supportDir, FileSystem& files);
    // Failures are ignored: without a record the next refresh builds.
    void save(const std::string& supportDir, FileSystem& files) const;
    static void remove(const std::string& supportDir, FileSystem& files);
};

}  // namespace kf
