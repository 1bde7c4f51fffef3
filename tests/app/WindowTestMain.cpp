// The window tests run with the program's own application object (the one place that shows
// errors, and the order it states between posted events and the event filters), on an off-screen
// platform, so that they need no desktop and draw the same pixels everywhere.
#include "app/Application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
