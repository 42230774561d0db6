// The keyboard and screen-reader tests run on a real X server (a11y_session.sh
// starts one), where the accessibility bridge is on and focus, activation
// and key events behave as on a desktop.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // The bridge comes up once it has reached the accessibility bus.
    QElapsedTimer t;
    t.start();
    while (!QAccessible::isActive() && t.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    return RUN_ALL_TESTS();
}
