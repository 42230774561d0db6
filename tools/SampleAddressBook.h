#pragma once
// Writes an address-book database with the Core Data table shapes of
// AddressBook-v22.abcddb: records (contacts, groups), phone numbers, e-mail
// addresses and their bookkeeping tables.

#include <optional>
#include <string>
#include <vector>

#include "support/Result.h"
#include "tools/Prng.h"

namespace kf::sample {

struct AbPhone {
    std::string number;   // as the user typed it
    std::string label;    // e.g. "_$!<Mobile>!$_"
};

struct AbEmail {
    std::string address;
    std::string label;
};

struct AbRecord {
    bool group = false;   // a contact group: only `groupName` is set
    std::optional<std::string> first, last, middle, nickname, organization, department, jobTitle, groupName, note;
    std::vector<AbPhone> phones;
    std::vector<AbEmail> emails;
};

// Replaces any database at `path`. `createdAt` is a Unix time used for the
// records' creation and modification dates.
Status writeAddressBook(const std::string& path, const std::vector<AbRecord>& records, double createdAt, Rng rng);

// A random (version 4) UUID in canonical upper-case text, from the generator.
std::string uuidText(Rng& rng);

}  // namespace kf::sample
