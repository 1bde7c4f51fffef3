/*
 * Installs an event filter on a control, and the filter answers drag and drop events itself. Enter
 * and move events accept a drag whose data DroppedPath can read. A drop hands the path to the
 * stored handler on a zero-time timer. The filter is a child of the control, so it and its handler
 * are destroyed with the control.
 */
#include "app/FileDrop.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <utility>

TFileDrop::TFileDrop(QWidget* control, THandler onDrop)
    : QObject(control), onDrop_(std::move(onDrop)) {}

void TFileDrop::Attach(QWidget* control, THandler onDrop) {
    control->setAcceptDrops(true);
    control->installEventFilter(new TFileDrop(control, std::move(onDrop)));
}

bool TFileDrop::DroppedPath(const QMimeData* data, std::string& path) {
    if (data == nullptr || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1)
        return false;
    // A single URL that is not a local file still counts. The drag is accepted, and the handler
    // receives an empty path.
    path = urls.front().isLocalFile() ? QFile::encodeName(urls.front().toLocalFile()).toStdString()
                                      : std::string();
    return true;
}

bool TFileDrop::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        std::string path;
        if (DroppedPath(drag->mimeData(), path))
            drag->acceptProposedAction();
        else
            drag->ignore();
        // Returns true in both cases, so the control's own drag handling never sees these events.
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        std::string path;
        if (!DroppedPath(drop->mimeData(), path)) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        // Once the drop has returned; not at all if the control went in the meantime.
        QTimer::singleShot(0, this, [this, path] { onDrop_(path); });
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}
