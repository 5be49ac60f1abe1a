// The real installer's window running one whole installation offscreen, as a
// process of its own, with its boxes answered: a press of the install button,
// Yes, the transfer, the installation, OK. Timed from the answer Yes to the
// outcome box being shown, as a player sees it; the question's own time,
// the box made and answered, is not the installation's. The kill test runs
// it to be killed; the benchmark runs it as A.
// usage: installrun URL [--no-exchange]   prints one JSON line; exit 0 on "Completed"
// On stderr, besides the installation's debug line, it marks the moments the
// kill test aims at: "stage 2" (unzip starts), "stage 3" (unzip has ended)
// and "box TITLE" (a message box is open).

#include "dialogdriver.h"
#include "mainwindow.h"
#include "modsswap.h"
#include "session.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <sys/resource.h>

namespace {
QElapsedTimer stopwatch;
double installStarted = -1; // milliseconds, as every moment here

double sinceStart()
{
    return double(stopwatch.nsecsElapsed()) / 1e6;
}

// The moment a box is shown, rather than when the driver, which looks every
// few milliseconds, finds it.
class BoxShown : public QObject
{
public:
    std::function<void(QMessageBox *)> onShow;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                onShow(box);
        }
        return false;
    }
};

void mark(const QString &moment)
{
    std::fprintf(stderr, "%s\n", qPrintable(moment));
    std::fflush(stderr);
}

void noteDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The installation writes its one debug line as it starts; it still
    // goes to stderr, where the kill test watches for it.
    if (type == QtDebugMsg && installStarted < 0)
        installStarted = sinceStart();
    mark(message);
}
} // namespace

int main(int argc, char *argv[])
{
    // As the program starts.
    prepareSession();
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2 || arguments.size() > 3) {
        std::fprintf(stderr, "usage: installrun URL [--no-exchange]\n");
        return 2;
    }
    if (arguments.value(2) == QLatin1String("--no-exchange")) {
        // A file system that cannot exchange two paths in one step.
        exchangePaths = [](const char *, const char *) {
            errno = EINVAL;
            return -1;
        };
    }
    qInstallMessageHandler(noteDebug);

    DialogDriver driver;
    double unzipStarted = -1, unzipEnded = -1, confirmed = -1, outcomeShown = -1;
    QString outcome;
    QStringList boxes;
    const QString question = QStringLiteral("Confirm install options...");
    driver.onBox = [&](const DialogDriver::Box &box) {
        mark(QStringLiteral("box ") + box.title);
        if (box.title == question) {
            // The driver answers Yes as this returns.
            confirmed = sinceStart();
            return;
        }
        boxes << box.title + QStringLiteral(": ") + box.text;
        outcome = box.title;
    };
    BoxShown shown;
    shown.onShow = [&](QMessageBox *box) {
        // The last box is the outcome; an earlier one (a clean-up or
        // left-behind note) comes before "Completed".
        if (box->windowTitle() != question && outcomeShown < 0)
            outcomeShown = sinceStart();
    };
    app.installEventFilter(&shown);

    MainWindow window;
    window.show();
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("mf_progress_bar"));
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
        if (bar->maximum() != 3 || installStarted < 0)
            return;
        if (value == 2)
            unzipStarted = sinceStart();
        if (value == 3)
            unzipEnded = sinceStart();
        if (value == 2 || value == 3)
            mark(QStringLiteral("stage %1").arg(value));
    });
    window.findChild<QPlainTextEdit *>(QStringLiteral("sf_dl_server"))->setPlainText(arguments.at(1));
    auto *close = window.findChild<QPushButton *>(QStringLiteral("close_launcher"));

    auto *install = window.findChild<QPushButton *>(QStringLiteral("install_update_button"));

    QTimer::singleShot(0, &window, [&] {
        stopwatch.start();
        install->click();
    });
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget())
            return;
        // Done: the post-install mode, or a refusal at Yes that left the
        // window ready for another press.
        const bool refused = !boxes.isEmpty() && !install->isHidden() && install->isEnabled();
        if (!close->isHidden() || refused)
            app.quit();
    });
    done.start(20);
    app.exec();

    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const QJsonObject result { { QStringLiteral("outcome"), outcome },
        { QStringLiteral("wall_ms"), outcomeShown - confirmed },
        { QStringLiteral("transfer_ms"), installStarted - confirmed },
        { QStringLiteral("extract_ms"), unzipEnded - unzipStarted },
        { QStringLiteral("maxrss_kib"), qint64(usage.ru_maxrss) },
        { QStringLiteral("boxes"), QJsonArray::fromStringList(boxes) } };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return outcome == QLatin1String("Completed") ? 0 : 1;
}
