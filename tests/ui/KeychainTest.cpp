// The token in a real Secret Service (gnome-keyring on a private session
// bus, started by keyring_session.sh).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "testsupport/TestSupport.h"
#include "ui/QtPlatform.h"

namespace kf::test {
namespace {

TEST(KeychainStore, KeepsTheTokenInTheKeyringOnly) {
    ui::KeychainStore store("Keelfold-test");
    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);

    ASSERT_TRUE(store.write("tok-5f1e-secret"));
    EXPECT_EQ(ui::KeychainStore("Keelfold-test").read(), "tok-5f1e-secret");
    ASSERT_TRUE(store.write("tok-second"));
    EXPECT_EQ(store.read(), "tok-second");

    // Nowhere under the home folder in plain text (the keyring file is encrypted).
    auto found = run({"/bin/sh", "-c", "grep -rl tok-second \"$HOME\" || true"});
    EXPECT_EQ(found.out, "");

    store.remove();
    EXPECT_EQ(store.read(), std::nullopt);
}

}  // namespace
}  // namespace kf::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
