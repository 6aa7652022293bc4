// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs/CfgListView.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

namespace {
// Only the first column is edited in place.
class FirstColumnDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Returning no editor for the other columns keeps them read-only even though the whole row is
    // flagged editable.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return index.column() == 0 ? QStyledItemDelegate::createEditor(parent, option, index) : nullptr;
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        // The delegate is created with the list as its parent, which is how it reaches
        // FirstColumnCheck.
        auto* list = dynamic_cast<TCfgListView*>(parent());
        auto* edit = qobject_cast<QLineEdit*>(editor);
        if (list && edit && list->FirstColumnCheck) {
            const QString why = list->FirstColumnCheck(edit->text());
            // A non-empty reason rejects the text: the model is left unchanged, so the cell keeps
            // its old value.
            if (!why.isEmpty()) {
                // The editor is still closing: the box comes afterwards.
                QPointer<TCfgListView> at(list);
                // The QPointer becomes null if the list is destroyed before the deferred call
                // runs, and then the box is skipped.
                QTimer::singleShot(0, list, [at, why] {
                    if (!at) return;
                    QMessageBox box(QMessageBox::Warning, at->window()->windowTitle(), why, QMessageBox::Ok, at);
                    box.setObjectName(QStringLiteral("CheckBox"));
                    box.exec();
                });
                return;
            }
        }
        QStyledItemDelegate::setModelData(editor, model, index);
    }
};
}  // namespace

// One column per caption; with editFirstColumn, editing starts by clicking an already selected row
// or pressing the edit key, otherwise it never starts.
TCfgListView::TCfgListView(const QStringList& columns, bool editFirstColumn, QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(static_cast<int>(columns.size()));
    setHeaderLabels(columns);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    header()->setStretchLastSection(true);
    header()->setSectionsMovable(false);
    if (editFirstColumn) {
        setItemDelegate(new FirstColumnDelegate(this));
        setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    } else {
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
}

QTreeWidgetItem* TCfgListView::SelectedRow() const {
    const QList<QTreeWidgetItem*> sel = selectedItems();
    return sel.isEmpty() ? nullptr : sel.first();
}

void TCfgListView::SelectRow(QTreeWidgetItem* row) {
    setCurrentItem(row);
    row->setSelected(true);
    scrollToItem(row);
    setFocus();
}

QTreeWidgetItem* TCfgListView::InsertRow() {
    auto* row = new QTreeWidgetItem;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled;
    // Rows are editable only when the list was built with edit triggers.
    if (editTriggers() != QAbstractItemView::NoEditTriggers) flags |= Qt::ItemIsEditable;
    row->setFlags(flags);
    row->setCheckState(0, Qt::Checked);
    QTreeWidgetItem* after = SelectedRow();
    // The new row goes directly below the selected one, or at the end when nothing is selected.
    insertTopLevelItem(after ? indexOfTopLevelItem(after) + 1 : topLevelItemCount(), row);
    return row;
}

void TCfgListView::MoveRowBelow(QTreeWidgetItem* row, QTreeWidgetItem* target) {
    if (!row || !target) return;
    if (row != target) {
        setUpdatesEnabled(false);
        // The clone is inserted below the target before the original is deleted, so the target's
        // index is still current; any pointer to the old row refers to a deleted item afterwards.
        // Dropping a row on itself only reselects it.
        QTreeWidgetItem* copy = row->clone();
        insertTopLevelItem(indexOfTopLevelItem(target) + 1, copy);
        delete row;
        row = copy;
        setUpdatesEnabled(true);
    }
    SelectRow(row);
}

void TCfgListView::SetFirstColumnShare(int tenths, int margin) {
    shareTenths_ = tenths;
    shareMargin_ = margin;
}

void TCfgListView::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    // Column 0 gets tenths of the viewport width less the margin, at least 20 px: a 400 px
    // viewport, margin 20 and 4 tenths give 152 px.
    if (shareTenths_ > 0) setColumnWidth(0, std::max(20, (viewport()->width() - shareMargin_) * shareTenths_ / 10));
}

QStringList TCfgListView::mimeTypes() const { return {QString::fromLatin1(RowMime)}; }

QMimeData* TCfgListView::mimeData(const QList<QTreeWidgetItem*>&) const {
    auto* data = new QMimeData;
    // Only this list's address goes into the data, not the rows; FromHere compares it, so drops
    // from other lists or programs are refused.
    data->setData(QString::fromLatin1(RowMime), QByteArray::number(reinterpret_cast<quintptr>(this)));
    return data;
}

bool TCfgListView::FromHere(const QMimeData* data) const {
    return data && data->data(QString::fromLatin1(RowMime)) == QByteArray::number(reinterpret_cast<quintptr>(this));
}

void TCfgListView::startDrag(Qt::DropActions) {
    // The drop moves the row itself; the drag removes nothing afterwards.
    if (!SelectedRow()) return;
    auto* drag = new QDrag(this);
    // The selected row is the one dragged; dropEvent finds it again through the selection.
    drag->setMimeData(mimeData({SelectedRow()}));
    drag->exec(Qt::MoveAction);
}

void TCfgListView::dragEnterEvent(QDragEnterEvent* event) {
    if (FromHere(event->mimeData())) event->acceptProposedAction(); else event->ignore();
}

void TCfgListView::dragMoveEvent(QDragMoveEvent* event) {
    // Only over an existing row of this list.
    if (FromHere(event->mimeData()) && itemAt(event->position().toPoint())) event->acceptProposedAction();
    else event->ignore();
}

void TCfgListView::dropEvent(QDropEvent* event) {
    QTreeWidgetItem* target = itemAt(event->position().toPoint());
    // Without a row under the cursor or a selected row, the drop is refused and nothing moves.
    if (!FromHere(event->mimeData()) || !target || !SelectedRow()) {
        event->ignore();
        return;
    }
    MoveRowBelow(SelectedRow(), target);
    event->acceptProposedAction();
}
