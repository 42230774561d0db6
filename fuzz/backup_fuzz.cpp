// An iPhone backup's files over damage: its Manifest.db, and the phone's
// address book it holds. Checks what the readers promise: the manifest only
// ever leads to a plain hashed name inside the backup folder, every failure
// is one of the database errors, and address-book entries are UTF-8 with a
// name.
//
// Input: one byte choosing the file (even: the manifest, odd: the address
// book), then the file itself.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Fail.h"
#include "ByteReader.h"
#include "InputFile.h"
#include "messages/Backup.h"
#include "messages/ChatDB.h"
#include "messages/Contacts.h"
#include "support/Unicode.h"

namespace {

using kf::fuzz::fail;

bool isHashedName(const std::string& folder, const std::string& path) {
    const std::string prefix = folder + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = path.substr(prefix.size());   // "ab/ab…" with a 40-digit hash
    if (rest.size() != 43 || rest[2] != '/' || rest.compare(0, 2, rest, 3, 2) != 0) return false;
    for (std::size_t i = 3; i < rest.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
    return true;
}

void manifest(std::string_view bytes) {
    const std::string& folder = kf::fuzz::writeInput(kf::Backup::kManifest, bytes);
    auto found = kf::Backup::locate(folder);
    if (!found) {
        const kf::Error& e = found.error();
        if (e.kind != kf::Error::Kind::chatDB ||
            (e.code != kf::ChatDBError::notFound && e.code != kf::ChatDBError::sqlite &&
             e.code != kf::ChatDBError::notReadable))
            fail("a damaged manifest gives an error that is not a database error");
        return;
    }
    if (!isHashedName(folder, found->messages)) fail("the manifest leads the messages outside the backup");
    if (found->addressBook && !isHashedName(folder, *found->addressBook))
        fail("the manifest leads the address book outside the backup");
}

void addressBook(std::string_view bytes) {
    const std::string& folder = kf::fuzz::writeInput("AddressBook.sqlitedb", bytes);
    kf::NameMap names;
    kf::Contacts::addPhoneBook(folder + "/AddressBook.sqlitedb", kf::fuzz::tempDir(), names);
    for (const auto& [key, name] : names)
        if (name.empty() || !kf::Unicode::isValidUtf8(key) || !kf::Unicode::isValidUtf8(name))
            fail("an address-book entry without a name or with a text that is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kf::fuzz::ByteReader in(data, size);
    const bool book = in.integer<std::uint8_t>() & 1;
    const std::string_view bytes = in.rest();
    if (book)
        addressBook(bytes);
    else
        manifest(bytes);
    return 0;
}
