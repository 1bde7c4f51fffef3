// The skin tests run with a widget application on the off-screen platform, so that they need no
// desktop and draw the same pixels everywhere.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_THREAD__)
// Qt is not built for the thread sanitizer, which cannot see the locking of the threads Qt starts
// for itself while it builds and draws widgets (fonts, images). Only Qt's own allocations and
// frees are set aside; this program links no platform layer, which sets aside Qt's core alone.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n";
}
#endif
