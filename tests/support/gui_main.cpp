#include <QApplication>
#include <gtest/gtest.h>

// The gui tests run without a display: Qt's offscreen platform unless the caller chose
// one (the screenshot run uses a virtual X server).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
