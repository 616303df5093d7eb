// The participant grid `DBGrid1` (see dbgrid.h).
#include "window/dbgrid.h"

#include "window/errors.h"
#include "window/participantmodel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdlib>

GridHeader::GridHeader(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent)
{
    setSectionsClickable(false);
    setHighlightSections(false);
    if (orientation == Qt::Vertical) {
        setSectionResizeMode(QHeaderView::Fixed);
        setMinimumSectionSize(1);
    } else {
        setSectionsMovable(true);
        setSectionResizeMode(QHeaderView::Interactive);
        setMinimumSectionSize(4);
    }
}

QSize GridHeader::sizeHint() const
{
    const QSize base = QHeaderView::sizeHint();
    if (orientation() == Qt::Vertical)
        return {11, base.height()};
    return {base.width(), fontMetrics().height() + 4};
}

void GridHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (orientation() == Qt::Horizontal) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    painter->save();
    painter->fillRect(rect, palette().button());
    painter->setPen(palette().mid().color());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->drawLine(rect.topRight(), rect.bottomRight());
    const int mark = model() ? model()->headerData(logicalIndex, Qt::Vertical, Qt::UserRole).toInt() : 0;
    const QPoint c = rect.center();
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (mark == ParticipantModel::CurrentMark) {
        const QPoint tri[3] = {{c.x() - 2, c.y() - 4}, {c.x() + 2, c.y()}, {c.x() - 2, c.y() + 4}};
        painter->setPen(Qt::black);
        painter->setBrush(Qt::black);
        painter->drawPolygon(tri, 3);
    } else if (mark == ParticipantModel::EditMark) {
        // An I-beam: a shape of its own, not just another colour.
        painter->setPen(QPen(Qt::black, 1));
        painter->drawLine(c.x(), c.y() - 4, c.x(), c.y() + 4);
        painter->drawLine(c.x() - 2, c.y() - 4, c.x() + 2, c.y() - 4);
        painter->drawLine(c.x() - 2, c.y() + 4, c.x() + 2, c.y() + 4);
    }
    painter->restore();
}

DataGrid::DataGrid(QWidget* parent) : QTableView(parent)
{
    setObjectName(QStringLiteral("DBGrid1"));
    setHorizontalHeader(new GridHeader(Qt::Horizontal, this));
    setVerticalHeader(new GridHeader(Qt::Vertical, this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTabKeyNavigation(false);
    setAutoScroll(false);  // the grid scrolls itself, keeping the current row's screen line
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);  // text that does not fit is cut at the cell edge
    setCornerButtonEnabled(false);
    setShowGrid(true);
    setFocusPolicy(Qt::StrongFocus);

    // The selection keeps its highlight colours while the grid has no focus.
    QPalette pal = palette();
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    setPalette(pal);

    // The participant bar takes the place of the view's own bar, which
    // stays hidden in its slot. Dragging the thumb changes nothing until it
    // is released.
    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setObjectName(QStringLiteral("participantBar"));
    bar_->setFocusPolicy(Qt::NoFocus);
    bar_->setTracking(false);
    bar_->setSingleStep(1);
    addScrollBarWidget(bar_, Qt::AlignTop);
    verticalScrollBar()->hide();
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(bar_, &QAbstractSlider::actionTriggered, this, &DataGrid::barAction);
    connect(bar_, &QAbstractSlider::valueChanged, this, [this](int value) {
        // Set from outside an action (the bar's "scroll here"): go there too.
        if (!syncing_ && model_ && value != model_->list().position())
            moveToRow(value);
    });

    viewport()->installEventFilter(this);
    horizontalHeader()->viewport()->installEventFilter(this);
    verticalHeader()->viewport()->installEventFilter(this);
}

void DataGrid::setParticipants(ParticipantModel* model)
{
    model_ = model;
    setModel(model);
    connect(model, &ParticipantModel::cursorChanged, this, &DataGrid::followList);
    connect(model, &QAbstractItemModel::modelReset, this, &DataGrid::followList);
    const int rowHeight = QFontMetrics(font()).height() + 4;  // text, 3 px, 1 px line
    verticalHeader()->setDefaultSectionSize(rowHeight);
    followList();
}

int DataGrid::firstVisibleRow() const
{
    return verticalScrollBar()->value();
}

int DataGrid::visibleRowCount() const
{
    const int h = verticalHeader()->defaultSectionSize();
    return std::max(1, h > 0 ? viewport()->height() / h : 1);
}

void DataGrid::setTargetShown(bool shown)
{
    if (shown == targetShown_)
        return;
    targetShown_ = shown;
    if (model_)
        model_->setTargetShown(shown);
    followList();
}

void DataGrid::followList()
{
    if (!model_)
        return;
    const int pos = model_->list().isOpen() ? model_->list().position() : -1;
    if (pos < 0 || pos >= model_->rowCount()) {
        selectionModel()->clearSelection();
        shownRow_ = -1;
        return;
    }
    const int first = firstVisibleRow();
    const int visible = visibleRowCount();
    const int offset = shownRow_ >= first && shownRow_ < first + visible ? shownRow_ - first : -1;
    const QModelIndex old = currentIndex();
    const QModelIndex now = model_->index(pos, old.isValid() ? old.column() : 0);
    if (!targetShown_)
        selectionModel()->setCurrentIndex(now, QItemSelectionModel::Clear);
    else if (now != old || !selectionModel()->isRowSelected(pos, {}))
        selectionModel()->setCurrentIndex(now, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // A row clicked at the bottom edge, partly in view, stays under the
    // pointer (scrolling it into full view would put another row there), and
    // so it does when the action of a double-click on it changes its values.
    const int y = rowViewportPosition(pos);
    const bool stays = (clicked_ || pos == shownRow_) && y >= 0 && y < viewport()->height();
    if (!stays && (pos < first || pos >= first + visible)) {
        // Keep the current row on the screen line it had, as far as the list
        // allows at its start and end.
        const int target = offset >= 0 ? pos - offset : (pos < first ? pos : pos - visible + 1);
        verticalScrollBar()->setValue(std::max(0, target));
    }
    shownRow_ = pos;
    syncBar();
    viewport()->update();
    verticalHeader()->viewport()->update();
}

int DataGrid::currentLine() const
{
    const int first = firstVisibleRow();
    return shownRow_ >= first && shownRow_ < first + visibleRowCount() ? shownRow_ - first : -1;
}

void DataGrid::putCurrentOnLine(int line)
{
    if (!model_ || line < 0 || shownRow_ < 0)
        return;
    const int lastTop = std::max(0, model_->rowCount() - visibleRowCount());
    verticalScrollBar()->setValue(std::clamp(shownRow_ - line, 0, lastTop));
}

// The thumb follows the cursor: position = current participant, range = all
// participants, page = the visible rows.
void DataGrid::syncBar()
{
    if (syncing_ || !bar_)  // !bar_: the view lays itself out while being built
        return;
    syncing_ = true;
    const int count = model_ ? model_->rowCount() : 0;
    const int pos = model_ && model_->list().isOpen() ? model_->list().position() : -1;
    bar_->setRange(0, std::max(0, count - 1));
    bar_->setPageStep(visibleRowCount());
    bar_->setValue(std::max(0, pos));
    // A bar only where there is somewhere to go.
    const auto policy = count > 1 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (verticalScrollBarPolicy() != policy)
        setVerticalScrollBarPolicy(policy);
    syncing_ = false;
}

void DataGrid::updateGeometries()
{
    QTableView::updateGeometries();
    // A changed height changes the page; the current row must stay on it.
    if (!syncing_ && model_ && shownRow_ >= 0) {
        const int first = firstVisibleRow();
        const int visible = visibleRowCount();
        if (shownRow_ < first || shownRow_ >= first + visible)
            verticalScrollBar()->setValue(std::max(0, shownRow_ - visible + 1));
    }
    syncBar();
}

// Arrows step to the row just outside the page, the track pages, the thumb
// (on release) and the wheel over the bar go to the participant at the
// thumb's place; the list moves first and the thumb follows it.
void DataGrid::barAction(int action)
{
    if (syncing_ || !model_)
        return;
    const int first = firstVisibleRow();
    const int page = visibleRowCount();
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
        moveToRow(std::max(0, first - 1));
        break;
    case QAbstractSlider::SliderSingleStepAdd:
        moveToRow(std::min(first + page, model_->rowCount() - 1));
        break;
    case QAbstractSlider::SliderPageStepSub:
        move([page](store::ParticipantList& l) { l.moveBy(-page); });
        break;
    case QAbstractSlider::SliderPageStepAdd:
        move([page](store::ParticipantList& l) { l.moveBy(page); });
        break;
    case QAbstractSlider::SliderToMinimum:
        move([](store::ParticipantList& l) { l.first(); });
        break;
    case QAbstractSlider::SliderToMaximum:
        move([](store::ParticipantList& l) { l.last(); });
        break;
    case QAbstractSlider::SliderMove:
        moveToRow(bar_->sliderPosition());
        break;
    default:
        break;
    }
    // Whatever happened (a refused move, too), the thumb shows the cursor;
    // the slider applies this position when the action returns.
    syncing_ = true;
    bar_->setSliderPosition(std::max(0, model_->list().position()));
    syncing_ = false;
}

template <typename Move>
void DataGrid::move(Move&& m)
{
    if (!model_ || !model_->list().isOpen() || model_->list().isEmpty())
        return;
    try {
        m(model_->list());
    } catch (const store::StoreError& e) {
        window::showError(e.message());
    } catch (const std::exception& e) {
        window::showError(QString::fromUtf8(e.what()));
    }
    followList();
    emit movedByHand();
}

void DataGrid::moveToRow(int row)
{
    move([row](store::ParticipantList& l) {
        if (row != l.position())
            l.moveTo(row);
    });
}

// The wheel moves the current participant, as many rows per notch as the
// desktop scrolls lines, so the row shown as current is always the one the
// desk acts on. A sideways wheel scrolls the columns.
void DataGrid::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    if (std::abs(delta.x()) > std::abs(delta.y())) {
        QTableView::wheelEvent(event);
        return;
    }
    event->accept();
    wheelRest_ += delta.y();
    const int notches = wheelRest_ / 120;
    wheelRest_ -= notches * 120;
    if (notches == 0)
        return;
    const int rows = -notches * std::max(1, QApplication::wheelScrollLines());
    move([rows](store::ParticipantList& l) { l.moveBy(rows); });
}

void DataGrid::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool plain = mods == Qt::NoModifier;
    const bool ctrl = mods == Qt::ControlModifier;
    const int page = visibleRowCount();
    const int top = firstVisibleRow();
    const int bottom = std::min(top + page - 1, model_ ? model_->rowCount() - 1 : 0);
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        if (plain)
            move([](store::ParticipantList& l) { l.prior(); });
        else if (ctrl && event->key() == Qt::Key_Up)
            moveToRow(top);
        break;
    case Qt::Key_Down:
    case Qt::Key_Right:
        if (plain)
            move([](store::ParticipantList& l) { l.next(); });
        else if (ctrl && event->key() == Qt::Key_Down)
            moveToRow(bottom);
        break;
    case Qt::Key_PageUp:
        if (plain)
            move([page](store::ParticipantList& l) { l.moveBy(-page); });
        else if (ctrl)
            moveToRow(top);
        break;
    case Qt::Key_PageDown:
        if (plain)
            move([page](store::ParticipantList& l) { l.moveBy(page); });
        else if (ctrl)
            moveToRow(bottom);
        break;
    case Qt::Key_Home:
        if (plain || ctrl)
            move([](store::ParticipantList& l) { l.first(); });
        break;
    case Qt::Key_End:
        if (plain || ctrl)
            move([](store::ParticipantList& l) { l.last(); });
        break;
    case Qt::Key_Delete:
        if (ctrl && model_ && model_->list().isOpen() && !model_->list().isEmpty())
            emit deleteRequested();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Window-level keys: the window's default and cancel buttons.
        event->ignore();
        return;
    default:
        // No cell editing, no typing search, no new rows.
        break;
    }
    event->accept();
}

void DataGrid::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    const int row = rowAt(event->position().toPoint().y());
    if (row >= 0) {
        clicked_ = true;
        moveToRow(row);
        clicked_ = false;
    }
    event->accept();
}

void DataGrid::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();  // no drag selection: the current row is the list's
}

void DataGrid::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

bool DataGrid::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
            emit gridDoubleClicked();
            return true;
        }
    }
    if (watched == verticalHeader()->viewport() && event->type() == QEvent::MouseButtonPress) {
        // A click in the indicator column picks that row like a click in it.
        setFocus(Qt::MouseFocusReason);
        const int row = verticalHeader()->logicalIndexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (row >= 0) {
            clicked_ = true;
            moveToRow(row);
            clicked_ = false;
        }
        return true;
    }
    return QTableView::eventFilter(watched, event);
}
