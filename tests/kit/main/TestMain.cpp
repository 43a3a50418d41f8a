// The main function of every test program: an application object for the
// event loop (a GUI one where the test program asks for it), then GoogleTest.
#include <gtest/gtest.h>

#ifdef KIT_GUI
// Widgets too: the launcher's status icon has a menu.
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    App app(argc, argv);
    return RUN_ALL_TESTS();
}
