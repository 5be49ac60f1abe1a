#include "boxtext.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// The label's text as QTextLayout takes it: a line break of its own.
QString layoutText(const QString &text)
{
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return laid;
}

// Lays the text out in lines of width; its height.
int layOut(QTextLayout &layout, qreal width, QTextOption::WrapMode wrap)
{
    QTextOption option;
    option.setWrapMode(wrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return int(std::ceil(height));
}

// Whether a word of the text is wider than width, as Qt lays it out.
bool wordRunsPast(const QLabel *label, qreal width)
{
    QTextLayout layout(layoutText(label->text()), label->font());
    layOut(layout, width, QTextOption::WordWrap);
    for (int i = 0; i < layout.lineCount(); ++i) {
        if (layout.lineAt(i).naturalTextWidth() > width)
            return true;
    }
    return false;
}

class WrappedAnywhere : public QObject
{
public:
    explicit WrappedAnywhere(QLabel *label)
        : QObject(label)
    {
    }

    static int heightFor(const QLabel *label, qreal width)
    {
        QTextLayout layout(layoutText(label->text()), label->font());
        return layOut(layout, width, QTextOption::WrapAtWordBoundaryOrAnywhere);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return QObject::eventFilter(watched, event);
        auto *label = static_cast<QLabel *>(watched);
        const QRect room = label->contentsRect();
        QTextLayout layout(layoutText(label->text()), label->font());
        const int height = layOut(layout, room.width(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        QPointF at = room.topLeft();
        if (label->alignment() & Qt::AlignVCenter)
            at.ry() += std::max(0, room.height() - height) / 2;
        QPainter painter(label);
        painter.setPen(label->palette().color(label->foregroundRole()));
        layout.draw(&painter, at);
        return true;
    }
};

} // namespace

void wrapLongWords(QMessageBox *box)
{
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (!label || !box->layout())
        return;
    box->layout()->activate();
    const QRect room = label->contentsRect();
    if (room.width() <= 0 || !wordRunsPast(label, room.width()))
        return;
    // Once for a box shown again.
    static const char *const Wrapped = "quorvane-wrapped-anywhere";
    if (!label->property(Wrapped).toBool()) {
        label->setProperty(Wrapped, true);
        label->installEventFilter(new WrappedAnywhere(label));
    }
    // The label as tall as the text it draws, and the box as its layout
    // then wants it, but no taller than the screen, whose buttons must stay
    // on it; it grows about its centre, where it was placed.
    const QRect screen = box->screen() ? box->screen()->availableGeometry() : QRect();
    const int frame = std::max(0, box->frameGeometry().height() - box->height());
    int missing = WrappedAnywhere::heightFor(label, room.width()) - room.height();
    if (screen.isValid())
        missing = std::min(missing, screen.height() - frame - box->height());
    if (missing <= 0)
        return;
    label->setMinimumHeight(label->height() + missing);
    QLayout *layout = box->layout();
    const int wanted
        = layout->hasHeightForWidth() ? layout->totalHeightForWidth(box->width()) : layout->totalMinimumSize().height();
    const int height = std::max(box->height(), wanted);
    // move() places the frame.
    QRect placed = box->frameGeometry();
    placed.translate(0, -(height - box->height()) / 2);
    box->setFixedSize(box->width(), height);
    if (screen.isValid()) {
        const int lowest = std::max(screen.top(), screen.bottom() + 1 - height - frame);
        box->move(placed.left(), std::clamp(placed.top(), screen.top(), lowest));
    }
    layout->activate();
}
