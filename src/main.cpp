#include "mainwindow.h"
#include "session.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    prepareSession();
    QApplication app(argc, argv);
    // On X11 the window carries the icon itself; a Wayland compositor finds
    // the desktop entry by this name and takes the icon from there.
    QIcon icon;
    for (const int size : { 32, 48, 64, 128, 256 })
        icon.addFile(
            QStringLiteral(":/icons/hicolor/%1x%1/apps/net.quorvane.Installer.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral("net.quorvane.Installer"));

    MainWindow window;
    window.setFixedSize(1166, 580);
    window.show();
    return app.exec();
}
