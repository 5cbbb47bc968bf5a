// Program entry: the application object, the main window built before the
// event loop starts, then the loop until the window closes.

#include "Unit4.h"
#include "platform/Errors.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    std::unique_ptr<TForm4> window;
    try {
        window = CreateMainWindow();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "firmware-uploader: %s\n", error.what());
        return 1;
    }
    window->show();
    return application.exec();
}
