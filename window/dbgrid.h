// The participant grid `DBGrid1`: a read-only table over the data source
// whose current row is the participant list's cursor.
//
// Every move the user makes (keys, clicks, scroll bar, wheel) is handed to
// the list first; the grid then follows the list. So a move the list refuses
// (a pending edit that cannot be stored) leaves the grid where it was, and
// the row shown as current is always the one the desk's actions work on.
//
// The visible vertical scroll bar is the grid's own: its thumb stands for
// the current participant (range: the participants, page: the visible
// rows), and using it moves the cursor, never just the view. The view's
// built-in bar stays hidden and only records which row is at the top.
#pragma once

#include <QHeaderView>
#include <QTableView>

class ParticipantModel;
class QScrollBar;

// Title row and indicator column with the desk's sizes; the indicator column
// draws the current-row triangle or the edit mark.
class GridHeader : public QHeaderView {
    Q_OBJECT
public:
    GridHeader(Qt::Orientation orientation, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

class DataGrid : public QTableView {
    Q_OBJECT
public:
    explicit DataGrid(QWidget* parent = nullptr);

    void setParticipants(ParticipantModel* model);

    // Rows fully visible in the viewport (at least 1).
    int visibleRowCount() const;
    int firstVisibleRow() const;

    // The scroll bar the desk sees and uses.
    QScrollBar* participantBar() const { return bar_; }

    // The screen line of the current row (0: the top row), -1 when it is
    // not in view; and the scroll that puts the current row on `line`, as
    // far as the list allows at its start and end (a search keeps the row
    // where the eye was).
    int currentLine() const;
    void putCurrentOnLine(int line);

    // Whether the current row is highlighted as the chosen participant
    // (not after a search that found nobody).
    void setTargetShown(bool shown);

signals:
    // A left double-click anywhere in the grid: cells, titles, indicator
    // column or the empty area.
    void gridDoubleClicked();
    // Ctrl+Delete with a participant current.
    void deleteRequested();
    // The user moved (or tried to move) the cursor by key, click, wheel or
    // scroll bar: the current participant is now one chosen by hand.
    void movedByHand();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void updateGeometries() override;

private:
    // Runs a move of the list; a refusal is shown and changes nothing.
    template <typename Move>
    void move(Move&& m);
    void moveToRow(int row);
    void followList();
    void barAction(int action);
    void syncBar();

    ParticipantModel* model_ = nullptr;
    QScrollBar* bar_ = nullptr;
    int shownRow_ = -1;   // the list position the grid showed last
    bool syncing_ = false;  // the grid itself is setting the bar
    int wheelRest_ = 0;   // wheel turn not yet worth a row (fine-grained wheels)
    bool clicked_ = false;  // the move comes from a click on a row in view
    bool targetShown_ = true;
};
