#pragma once
// The application's image files: looked up in the installed resource folder
// first, then beside the executable (the build tree).

#include <QImage>
#include <string>

namespace kf::ui::Resources {

// The first candidate that loads as an image; a null image when none does.
QImage image(const std::string& name);

}  // namespace kf::ui::Resources
