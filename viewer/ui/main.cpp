#include "viewer/engine/headless.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    if (kv::IsHeadlessCommandLine(argc, argv)) return kv::RunHeadless(argc, argv);
    QApplication app(argc, argv);
    QMainWindow frame;
    frame.setWindowTitle("Portlume");
    frame.resize(640, 480);
    frame.show();
    return app.exec();
}
