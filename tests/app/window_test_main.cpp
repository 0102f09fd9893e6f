#include <gtest/gtest.h>

#include <QApplication>

// The window tests always use the offscreen platform: they never open a window on someone's
// desktop, and a screenshot shows the same pixels on every machine.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
