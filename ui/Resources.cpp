/*
 * Finds an application image by name: the resource folder is tried first, then the executable's
 * folder, and the first file that decodes is returned.
 */
#include "ui/Resources.h"

#include "support/Files.h"
#include "support/Paths.h"

namespace kf::ui::Resources {

namespace {
std::vector<std::string> candidates(const std::string& name) {
    std::vector<std::string> out;
    // Either folder may be unknown and is then skipped; if neither is known, image() returns a
    // null image.
    if (auto dir = Paths::resourceDir()) out.push_back(Files::join(*dir, name));
    if (auto dir = Paths::executableDir()) out.push_back(Files::join(*dir, name));
    return out;
}
}  // namespace

QImage image(const std::string& name) {
    for (const auto& path : candidates(name)) {
        if (!Files::isRegularFile(path)) continue;
        QImage img(QString::fromStdString(path));
        // A file that exists but fails to decode is passed over in favour of the next candidate.
        if (!img.isNull()) return img;
    }
    return {};
}

}  // namespace kf::ui::Resources
