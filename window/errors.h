// The desk's two kinds of message box: the error display every handler (and
// start-up) falls back on, and the confirmation question. Both are modal and
// fixed in wording and buttons, so users learn them once.
#pragma once

#include <QString>

#include <functional>

class QAbstractButton;
class QMessageBox;
class QWidget;

namespace window {

// The executable's file name up to its first ".", with every letter after
// the first in lower case ("CHECKIN.exe" gives "Checkin").
QString applicationTitle(const QString& exePath);

// The message as the error box shows it: a "." is added when the last
// character sorts after "." (so "…!" and "…." stay as they are).
QString errorText(const QString& message);

// Shows `message` in a modal box with an error icon and one OK button,
// titled with the application title. Returns once the user answered.
void showError(const QString& message);

enum class Question { YesNo, OkCancel };

// Where a question appears: centred over its window, or centred on the
// screen that window is on.
enum class Placement { OverWindow, ScreenCentre };

// Which answer Enter gives. A question whose "yes" cannot be taken back
// (deleting) defaults to "no", so a scanner's Enter never confirms it.
enum class Default { Yes, No };

// Asks `text` in a modal box titled "Bestätigung" with a question icon.
// YesNo offers "&Ja" and "&Nein"; OkCancel "OK" and "Abbrechen"; the
// positive answer is the default unless `byDefault` says No. Escape and
// closing the box count as the negative answer. Returns true for "&Ja" or
// "OK".
bool confirm(const QString& text, Question kind, QWidget* parent = nullptr,
             Placement placement = Placement::OverWindow, Default byDefault = Default::Yes);

// The same box, made but not shown, for a question that something else may
// close unanswered; `yes` gets its positive button. The caller owns it.
QMessageBox* makeQuestion(const QString& text, Question kind, QWidget* parent, Placement placement,
                          Default byDefault, QAbstractButton** yes);

// Called with every such question once it is shown beside the desk (tests
// answer it there); nothing by default.
void questionShown(QMessageBox* box);
void setQuestionShownHook(std::function<void(QMessageBox*)> hook);

}  // namespace window
