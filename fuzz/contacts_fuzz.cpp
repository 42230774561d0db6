// The address-book reader over damaged database files: the input is the
// address-book file itself (seeds are small valid books for the fuzzer to mutate).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "InputFile.h"
#include "messages/Contacts.h"
#include "support/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder =
        kf::fuzz::writeInput("AddressBook-v22.abcddb", {reinterpret_cast<const char*>(data), size});
    const kf::NameMap names = kf::Contacts::nameMap(folder, kf::fuzz::tempDir());
    for (const auto& [key, name] : names) {
        // A key may be empty (an empty e-mail address); a name never is.
        if (name.empty() || !kf::Unicode::isValidUtf8(key) || !kf::Unicode::isValidUtf8(name)) {
            std::fprintf(stderr, "bad entry: key of %zu bytes, name of %zu bytes\n", key.size(), name.size());
            std::abort();
        }
    }
    return 0;
}
