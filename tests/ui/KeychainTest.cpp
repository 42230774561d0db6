// The token in a real Secret Service (gnome-keyring on a private session
// bus, started by keyring_session.sh).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "testsupport/TestSupport.h"
#include "ui/QtPlatform.h"

namespace kf::test {
namespace {

TEST(KeychainStore, KeepsEachSecretUnderItsNameInTheKeyringOnly) {
    ui::KeychainStore store("Keelfold-test");
    store.remove("writeToken");
    store.remove("deletionPending");
    EXPECT_EQ(store.read("writeToken"), std::nullopt);

    ASSERT_TRUE(store.write("writeToken", "tok-5f1e-secret"));
    EXPECT_EQ(ui::KeychainStore("Keelfold-test").read("writeToken"), "tok-5f1e-secret");
    ASSERT_TRUE(store.write("writeToken", "tok-second"));
    ASSERT_TRUE(store.write("deletionPending", "{\"id\":\"p1\"}"));
    EXPECT_EQ(store.read("writeToken"), "tok-second");
    EXPECT_EQ(store.read("deletionPending"), "{\"id\":\"p1\"}");

    // Nowhere under the home folder in plain text (the keyring file is encrypted).
    auto found = run({"/bin/sh", "-c", "grep -rl tok-second \"$HOME\" || true"});
    EXPECT_EQ(found.out, "");

    store.remove("writeToken");
    EXPECT_EQ(store.read("writeToken"), std::nullopt);
    EXPECT_EQ(store.read("deletionPending"), "{\"id\":\"p1\"}");
    store.remove("deletionPending");
}

}  // namespace
}  // namespace kf::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
