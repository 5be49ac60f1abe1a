#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    MainWindow window;
    window.setFixedSize(1166, 580);
    window.show();
    return app.exec();
}
