#pragma once
// Name map from the address-book databases.

#include <string>
#include <string_view>
#include <unordered_map>

namespace kf {

// Handle key -> display name.
using NameMap = std::unordered_map<std::string, std::string>;

namespace Contacts {

// Reads every address-book source in `baseFolder` (its own book and those
// under Sources/) through private copies made in `tempDir`; the live files
// are never opened.
NameMap nameMap(const std::string& baseFolder, const std::string& tempDir);
// Adds the names of a phone's address book (an iPhone backup's
// AddressBook.sqlitedb, read through a private copy) under the same rules;
// keys already in `names` stay.
void addPhoneBook(const std::string& file, const std::string& tempDir, NameMap& names);

// The last 10 number characters of s.
std::string normalize(std::string_view s);
// Lower-case handle when it holds "@", else normalize(handle).
std::string handleKey(std::string_view handle);
// The name map's entry for the handle's key, or nothing.
const std::string* lookup(const NameMap& names, std::string_view handle);

}  // namespace Contacts
}  // namespace kf
