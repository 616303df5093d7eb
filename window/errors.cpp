// Error and confirmation boxes of the desk (see errors.h).
#include "window/errors.h"

#include <memory>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace window {

namespace {

// A message box that can place itself in the middle of the screen once its
// size is known (Qt centres a box over its parent as it is shown).
class Box : public QMessageBox {
public:
    using QMessageBox::QMessageBox;
    Placement placement = Placement::OverWindow;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        if (placement != Placement::ScreenCentre)
            return;
        const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect s = screen->geometry();
        const QSize outer = frameGeometry().size();
        move(s.x() + (s.width() - outer.width()) / 2, s.y() + (s.height() - outer.height()) / 2);
    }
};

}  // namespace

QString applicationTitle(const QString& exePath)
{
    QString name = QFileInfo(exePath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString errorText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

void showError(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(QCoreApplication::applicationFilePath()),
                    errorText(message), QMessageBox::NoButton, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("errorBox"));
    // A plain "OK" like the questions' buttons, without the style's icon.
    box.setDefaultButton(box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole));
    if (auto* row = box.findChild<QDialogButtonBox*>())
        row->setCenterButtons(true);
    box.exec();
}

QMessageBox* makeQuestion(const QString& text, Question kind, QWidget* parent, Placement placement,
                          Default byDefault, QAbstractButton** yesButton)
{
    auto* box = new Box(QMessageBox::Question, QStringLiteral("Bestätigung"), text, QMessageBox::NoButton,
                        parent ? parent : QApplication::activeWindow());
    box->setObjectName(QStringLiteral("confirmBox"));
    box->placement = placement;
    const bool yesNo = kind == Question::YesNo;
    // Both buttons share one role so the platform's button layout keeps them
    // in the order asked, positive answer first.
    QPushButton* yes = box->addButton(yesNo ? QStringLiteral("&Ja") : QStringLiteral("OK"), QMessageBox::ActionRole);
    QPushButton* no = box->addButton(yesNo ? QStringLiteral("&Nein") : QStringLiteral("Abbrechen"),
                                     QMessageBox::ActionRole);
    box->setDefaultButton(byDefault == Default::Yes ? yes : no);
    box->setEscapeButton(no);
    // The box puts the focus on its default button; a focused "yes" would
    // take Enter and Space even when "no" is the default.
    (byDefault == Default::Yes ? yes : no)->setFocus();
    if (auto* row = box->findChild<QDialogButtonBox*>())
        row->setCenterButtons(true);
    if (yesButton)
        *yesButton = yes;
    return box;
}

namespace {
std::function<void(QMessageBox*)>& questionHook()
{
    static std::function<void(QMessageBox*)> hook;
    return hook;
}
}  // namespace

void questionShown(QMessageBox* box)
{
    if (questionHook())
        questionHook()(box);
}

void setQuestionShownHook(std::function<void(QMessageBox*)> hook)
{
    questionHook() = std::move(hook);
}

bool confirm(const QString& text, Question kind, QWidget* parent, Placement placement, Default byDefault)
{
    QAbstractButton* yes = nullptr;
    std::unique_ptr<QMessageBox> box(makeQuestion(text, kind, parent, placement, byDefault, &yes));
    box->exec();
    return box->clickedButton() == yes;
}

}  // namespace window
