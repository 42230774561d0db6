#pragma once
// The texts the views compose from the model's fields, as plain functions
// (no toolkit), so that each rule can be checked on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/AppModel.h"
#include "ui/Shell.h"

namespace kf::ui::Texts {

// The whole percentage of a progress from 0 to 1, the fraction dropped.
int percent(double progress);
// "28%" or "28% · ~2 min": the fraction of the percentage is dropped.
std::string progressText(double progress, const std::optional<std::string>& eta);
// The age of the last publication: "updated just now", "updated 5m ago", ...;
// empty when there is none.
std::string relativeUpdated(const std::optional<double>& lastPublished, double now);
// "Updated profile" or "Updated profile · 3 new insights".
std::string pendingCaption(std::int64_t newInsightCount);
std::string liveCaption(UpdateMode mode);
// The text at the right of the live caption.
std::string liveStatus(UpdateMode mode, const std::optional<double>& lastPublished, double now);
// The published link as the card shows it, without "https://".
std::string displayedLink(const std::optional<std::string>& url);
// The caption over the link card of a page that still shows an earlier text.
inline constexpr const char* kPreviousVersionCaption = "Live \u00b7 previous version";

// The failure view's main button: it names what it repeats.
std::string retryLabel(const Stage& stage);
// The line under the ready view's approve button: it publishes, and where.
std::string publishLine(bool hasLink);
// "Report sent · reference 3f9a2c": the part of the report's id a person
// reads out (the whole id is looked up just as well).
std::string reportSent(const std::string& id);
// The sentences of `newText` that `oldText` lacks, as a person reads them:
// without headings or bullet marks, each with its full stop.
std::vector<std::string> newSentences(const std::string& oldText, const std::string& newText);
// What the snippet of a pending update shows: its new sentences, as one
// text; the whole update when nothing in it is new.
std::string pendingHighlights(const std::string& profile, const std::string& pending);
// What an automatic update changed: "2 sentences added, 2 left out"; empty
// when it changed no sentence.
std::string changeLine(const AppState::UpdateChange& change);
// The deleted view's line about the struck claims it still leaves out.
std::string struckLine(std::size_t count);

// What a screen reader is told when the panel's state changes from
// `before` to `after`: the end of a build, a publication, a failure with its
// reason, a report's fate. Nothing for changes that only redraw.
std::optional<std::string> announcement(const AppState& before, const AppState& after);

// "812 bytes", "14.2 KB", "3.1 MB".
std::string byteSize(std::uint64_t bytes);
// What a diagnostics report would send, for the user to accept or refuse.
// `trigger` is "manual" (Upload Logs) or "failure" (Report it).
Question consent(const ReportPreview& preview, const std::string& trigger);
Question deleteQuestion(bool published);

// The folder to show for a database path: its own folder when that exists,
// else the nearest existing parent (the home folder at worst).
std::string folderToReveal(const std::string& databasePath, const std::string& home);
// The database the model should read for a file the user picked: an iPhone
// backup is read through its folder, whose Manifest.db was picked.
std::string databaseChoice(const std::string& picked);
// A path for display, with the home folder shown as "~".
std::string tildePath(const std::string& path, const std::string& home);

}  // namespace kf::ui::Texts
