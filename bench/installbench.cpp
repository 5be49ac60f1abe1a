// One whole installation in-process and offscreen, timed from the press of
// the install button to the outcome box, over whatever HOME holds.
// usage: installbench URL   prints one JSON line

#include "dialogdriver.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include <sys/resource.h>

namespace {
QElapsedTimer stopwatch;
// Stays -1 until the debug line arrives. At namespace scope because a Qt message handler is a
// plain function and cannot capture main's locals.
qint64 installStarted = -1;

void noteDebug(QtMsgType type, const QMessageLogContext &, const QString &)
{
    // The installation writes its one debug line as it starts.
    if (type == QtDebugMsg && installStarted < 0)
        installStarted = stopwatch.elapsed();
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fprintf(stderr, "usage: installbench URL\n");
        return 2;
    }
    // From here on the handler replaces Qt's own output, so warnings and debug lines are no longer
    // printed.
    qInstallMessageHandler(noteDebug);

    DialogDriver driver;
    qint64 unzipStarted = -1, unzipEnded = -1, outcomeShown = -1;
    QString outcome;
    // The first box that is not the confirmation stops the clock; later boxes leave its time and
    // title as they are.
    driver.onBox = [&](const DialogDriver::Box &box) {
        if (box.title != QLatin1String("Confirm install options...") && outcomeShown < 0) {
            outcomeShown = stopwatch.elapsed();
            outcome = box.title;
        }
    };

    MainWindow window;
    window.show();
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("mf_progress_bar"));
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        // Steps 2 and 3 count only on a bar that runs to 3, and only after the debug line.
        if (bar->maximum() != 3 || installStarted < 0)
            return;
        if (value == 2)
            unzipStarted = stopwatch.elapsed();
        if (value == 3)
            unzipEnded = stopwatch.elapsed();
    });
    window.findChild<QPlainTextEdit *>(QStringLiteral("sf_dl_server"))->setPlainText(app.arguments().at(1));
    auto *close = window.findChild<QPushButton *>(QStringLiteral("close_launcher"));

    // Fires once app.exec() runs; the clock starts before click(), which calls the button's slots
    // directly.
    QTimer::singleShot(0, &window, [&] {
        stopwatch.start();
        window.findChild<QPushButton *>(QStringLiteral("install_update_button"))->click();
    });
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        // Polled every 20 ms: the close button must be shown and the last modal box gone before
        // the loop ends.
        if (!close->isHidden() && !QApplication::activeModalWidget())
            app.quit();
    });
    done.start(20);
    app.exec();

    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Unzip starting at 1500 ms and ending at 4000 gives an extract_ms of 2500.
    std::printf("{\"outcome\": \"%s\", \"wall_ms\": %lld, \"transfer_ms\": %lld, \"extract_ms\": %lld, "
                "\"maxrss_kib\": %ld}\n",
        qPrintable(outcome), outcomeShown, installStarted, unzipEnded - unzipStarted, usage.ru_maxrss);
    return outcome == QLatin1String("Completed") ? 0 : 1;
}
