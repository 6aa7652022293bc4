// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The report-style list with check boxes used for the phone numbers and the
// scheduled starts: single selection, rows reordered by dragging one onto
// another (it lands just below the row it is dropped on), and optionally the
// first column edited in place.

#include <QTreeWidget>

#include <functional>

class TCfgListView : public QTreeWidget {
public:
    TCfgListView(const QStringList& columns, bool editFirstColumn, QWidget* parent = nullptr);

    // Moves row to directly below target, selected and focused; a row dropped
    // onto itself stays where it is.
    void MoveRowBelow(QTreeWidgetItem* row, QTreeWidgetItem* target);
    // Inserts a new row below the selected one, or at the end.
    QTreeWidgetItem* InsertRow();
    void SelectRow(QTreeWidgetItem* row);
    QTreeWidgetItem* SelectedRow() const;

    // The first column's share of the client width (less margin), in tenths;
    // applied whenever the list is resized.
    void SetFirstColumnShare(int tenths, int margin);

    // When set, a caption typed in place is taken only if this finds nothing
    // wrong with it; otherwise the reason is shown and the caption stays.
    std::function<QString(const QString&)> FirstColumnCheck;

    // The drag's data names the list it came from.
    static constexpr const char* RowMime = "application/x-dialvane-list-row";

protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool FromHere(const QMimeData* data) const;
    int shareTenths_ = 0;
    int shareMargin_ = 0;
};
