// Start-up cost: the installer's window, or a bare Qt window for comparison,
// shown and quit as soon as the event loop runs.
// usage: startupbench installer|bare

#include "mainwindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    std::unique_ptr<QMainWindow> window;
    if (app.arguments().value(1) == QLatin1String("bare"))
        window = std::make_unique<QMainWindow>();
    else
        window = std::make_unique<MainWindow>();
    window->setFixedSize(1166, 580);
    window->show();
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
