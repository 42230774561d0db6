#include "ui/LoginItem.h"

#include "support/Files.h"

namespace kf::ui::LoginItem {

std::string execValue(const std::string& executable) {
    // Inside double quotes, ", `, $ and \ are escaped with a backslash, and
    // the backslash itself is escaped again by the string rules; % starts a
    // field code, so a literal one is doubled.
    std::string out = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string entryText(const std::string& executable) {
    // TryExec: once the program is uninstalled, the session skips the entry
    // left in the user's folder instead of failing to start it. It is a
    // plain string value, where only the backslash needs escaping.
    std::string tryExec;
    for (char c : executable) tryExec += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Keelfold\n"
           "Comment=Keeps your Keelfold profile current\n"
           "Exec=" + execValue(executable) + "\n"
           "TryExec=" + tryExec + "\n"
           "Icon=keelfold\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Outcome ensure(Preferences& preferences, const std::string& configHome,
               const std::optional<std::string>& installedExecutable) {
    if (!installedExecutable) return Outcome::notInstalled;
    // A line break cannot be written in an entry's value.
    if (installedExecutable->find_first_of("\r\n") != std::string::npos) return Outcome::failed;
    if (preferences.integer(kWrittenKey).value_or(0) == 1) return Outcome::alreadyDone;
    const std::string dir = Files::join(configHome, "autostart");
    const std::string path = Files::join(dir, "keelfold.desktop");
    if (Files::exists(path)) {
        // The user's own entry (perhaps disabled with Hidden=true) stays as it is.
        preferences.setInteger(kWrittenKey, 1);
        return Outcome::userEntryKept;
    }
    if (!Files::makeDirs(dir, 0755) || !Files::writeAtomic(path, entryText(*installedExecutable), 0644))
        return Outcome::failed;
    preferences.setInteger(kWrittenKey, 1);
    return Outcome::written;
}

}  // namespace kf::ui::LoginItem
