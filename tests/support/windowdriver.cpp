/*
 * Finds the window's widgets by object name, acts on them with simulated input and reads the
 * window's state back from its two main buttons. The state checks build on one another, and the
 * press-and-wait calls repeat them while running the event loop, so that timers, transfers and a
 * DialogDriver go on working. Nothing is cached: each call looks its widgets up again. The window
 * is held by reference and must outlive the driver.
 */
#include "windowdriver.h"

#include "dialogdriver.h"
#include "mainwindow.h"
#include "sandbox.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// findChild() matches type and name together, so a widget of another class under the right name
// also gives null and trips the assertion, which prints the name.
template <typename T> T *named(MainWindow &window, const char *name)
{
    T *const widget = window.findChild<T *>(QString::fromLatin1(name));
    Q_ASSERT_X(widget, "WindowDriver", name);
    return widget;
}

// Lets the deferred deletions of the finished installation run.
void letDeletionsRun()
{
    QTest::qWait(20);
}

} // namespace

WindowDriver::WindowDriver(MainWindow &window)
    : window(window)
{
}

QPushButton *WindowDriver::installButton() const
{
    return named<QPushButton>(window, "install_update_button");
}

QPushButton *WindowDriver::closeButton() const
{
    return named<QPushButton>(window, "close_launcher");
}

QPlainTextEdit *WindowDriver::urlEdit() const
{
    return named<QPlainTextEdit>(window, "sf_dl_server");
}

QProgressBar *WindowDriver::progressBar() const
{
    return named<QProgressBar>(window, "mf_progress_bar");
}

QToolButton *WindowDriver::pathButton() const
{
    return named<QToolButton>(window, "changeInstallPathButton");
}

QLabel *WindowDriver::installLocation() const
{
    return named<QLabel>(window, "mcInstallDir");
}

void WindowDriver::setUrl(const QString &url) const
{
    urlEdit()->setPlainText(url);
}

void WindowDriver::pressInstall() const
{
    // Handlers of the click run inside this call. If one opens a box with exec(), the call returns
    // only after that box is closed, which is why a DialogDriver has to be running.
    QTest::mouseClick(installButton(), Qt::LeftButton);
}

bool WindowDriver::inPreInstallMode() const
{
    const QPushButton *install = installButton(), *close = closeButton();
    // All four flags are compared, so a window caught halfway between two modes matches neither.
    return shownIn(install) && install->isEnabled() && !shownIn(close) && !close->isEnabled();
}

bool WindowDriver::inPostInstallMode() const
{
    const QPushButton *install = installButton(), *close = closeButton();
    return !shownIn(install) && !install->isEnabled() && shownIn(close) && close->isEnabled();
}

bool WindowDriver::isUnzipping() const
{
    const QPushButton *install = installButton();
    return shownIn(install) && !install->isEnabled() && install->text() == QLatin1String("Unzipping...")
        && !shownIn(closeButton());
}

bool WindowDriver::finished() const
{
    return inPostInstallMode() && !QApplication::activeModalWidget();
}

QString WindowDriver::buttons() const
{
    const auto state = [](const QPushButton *button) {
        // The four values go in through a single arg() call, so a "%1" within a button's text is
        // not taken for a placeholder.
        return QStringLiteral("%1 (\"%2\", %3, %4)")
            .arg(button->objectName(), button->text(),
                shownIn(button) ? QStringLiteral("shown") : QStringLiteral("hidden"),
                button->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"));
    };
    return state(installButton()) + QStringLiteral(", ") + state(closeButton());
}

bool WindowDriver::pressAndWait(int timeoutMs) const
{
    pressInstall();
    const bool settled = QTest::qWaitFor([this] { return finished(); }, timeoutMs);
    letDeletionsRun();
    return settled;
}

bool WindowDriver::pressAndSettle(const DialogDriver &driver, int timeoutMs) const
{
    // Counted before the press, so that boxes from earlier presses are left out. With 2 recorded
    // before, the confirmation makes 3, and only a fourth can mean a refusal; pre-install mode
    // alone would also match before anything has happened.
    const qsizetype before = driver.boxes.size();
    pressInstall();
    const bool settled = QTest::qWaitFor(
        [&] {
            // The buttons may already have changed while a box is still open, so an open box
            // always means not settled.
            if (QApplication::activeModalWidget())
                return false;
            // A refusal: the confirmation and the box that says why.
            const bool refused = driver.boxes.size() > before + 1 && inPreInstallMode();
            return inPostInstallMode() || refused;
        },
        timeoutMs);
    letDeletionsRun();
    return settled;
}

bool WindowDriver::pressAndWaitForTransfer(int timeoutMs) const
{
    QProgressBar *const bar = progressBar();
    pressInstall();
    // Both bounds are strict: a bar at 0, at its maximum, or with a maximum of 0 does not count.
    // On success the installation is still under way, and the caller has to see it through.
    return QTest::qWaitFor([bar] { return bar->value() > 0 && bar->value() < bar->maximum(); }, timeoutMs);
}
