// Lets a control take a file dropped on it from a file manager: a drag that carries one URL
// (text/uri-list) is welcome, a drag of several is refused. The drop is answered at once and
// its file handed on once the drop has returned, so that whatever the handling shows (an error
// box) never keeps the file manager waiting for the end of its drag.
//
// Threading: main thread only.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QMimeData;
class QWidget;

class TFileDrop : public QObject {
public:
    // Receives the dropped file's path as the file system names it, or "" when the URL is not
    // a local file.
    using THandler = std::function<void(const std::string& path)>;

    // Makes `control` take drops; the handler lives as long as the control.
    static void Attach(QWidget* control, THandler onDrop);

    // The path a drag's data names for a drop: its one URL as a local path, "" when that URL is
    // not a local file. False when the data carries no URL or more than one.
    static bool DroppedPath(const QMimeData* data, std::string& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TFileDrop(QWidget* control, THandler onDrop);

    THandler onDrop_;
};
