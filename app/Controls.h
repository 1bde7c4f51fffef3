// Small controls of the program's windows that Qt does not have in the form the windows use
// them: a progress bar with a maximum and a position in the window's units, a radio group with
// an item index and columns, and the open-file dialog with its filter, file name and initial
// folder.
//
// Threading: main thread only, like every widget.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QRadioButton;
class QWidget;

// A progress bar from 0 to Max. A maximum of 0 shows an empty bar (never the busy indicator
// that Qt shows for an empty range); the position is kept within 0 .. Max.
class TProgressBar : public QProgressBar {
public:
    explicit TProgressBar(QWidget* parent = nullptr);

    int Max() const { return max_; }
    void SetMax(int value);
    int Position() const { return position_; }
    void SetPosition(int value);

private:
    void Show();

    int max_ = 100;
    int position_ = 0;
};

// A push button whose caption, when too long for it, shows its start and its end with an
// ellipsis between them: a file name keeps its extension. The text stays the whole caption.
class TElidingButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    // The caption as the button shows it in its current style: whole when it fits the space the
    // style leaves inside the button's border and padding.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A group box of radio buttons laid out top to bottom in Columns columns. ItemIndex is the
// checked item, -1 for none. OnClick runs whenever the index changes, by the user or by the
// program.
class TRadioGroup : public QGroupBox {
public:
    TRadioGroup(const QString& caption, const QStringList& items, int columns,
                QWidget* parent = nullptr);

    int ItemIndex() const { return itemIndex_; }
    // Values below -1 count as -1, values past the last item as the last item.
    void SetItemIndex(int value);
    int Count() const { return static_cast<int>(buttons_.size()); }
    QRadioButton* Button(int index) const { return buttons_[static_cast<std::size_t>(index)]; }

    std::function<void()> OnClick;

private:
    void Picked(int index);

    int itemIndex_ = -1;
    std::vector<QRadioButton*> buttons_;
    QButtonGroup group_;
};

// The names and patterns of a filter as the windows store it ("Name|*.a;*.b|Name|*.c") in the
// form of Qt's file dialogs: "Name (*.a *.b)" per filter, empty patterns dropped.
QStringList QtNameFilters(const std::string& filter);

// The open-file dialog. Execute shows Qt's own file dialog, modal, in InitialDir (or in the
// folder of FileName when InitialDir is empty), for one existing file; the filter's names are
// shown as stored. On OK FileName is the chosen file's full path and InitialDir its folder, so
// that the next dialog opens where the last one ended.
class TOpenDialog {
public:
    std::string Filter;
    std::string FileName;
    std::string InitialDir;
    std::string Title = "Open";

    explicit TOpenDialog(QWidget* parent) : parent_(parent) {}
    // False when the user cancels; nothing changes then.
    bool Execute();

private:
    QWidget* parent_;
};

// The text after the last folder separator of a path.
std::string ExtractFileName(const std::string& path);
// The path up to its last folder separator, without it ("" for a bare name, "/" for the root).
std::string ExtractFileDir(const std::string& path);
