/*
 * Shows a filterable, sortable tree of wallet rows built to stay quick at 100,000 rows. Items own
 * their cells and children; a model presents them to Qt, a proxy filters and orders them, and the
 * view handles editing and rebuilding. Changes to an attached item go through the model, whose
 * signals reach the proxy. Each parent may hold integer ranks of its children for one column, so
 * that sorting mostly compares two ints. Those ranks and the root's top_rows_ run parallel to
 * children_ and must be changed with it, before the model's end signal.
 */
#include "zelvar_gui/qt/toolkit/my_tree_widget.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <typeinfo>

#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QScrollBar>
#include <QTimer>

#include "zelvar/wallet/storage.h"
#include "zelvar/wallet/wallet.h"
#include "zelvar_gui/qt/core/text.h"
#include "zelvar_gui/qt/toolkit/task_thread.h"

namespace zelvar::qt {

namespace {

// Bool counts as a number, so false sorts before true. A string of digits does not: it is a text
// key.
bool is_numeric(const QVariant& v) {
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool is_integral(const QVariant& v) {
    return is_numeric(v) && v.userType() != QMetaType::Double && v.userType() != QMetaType::Float;
}

// Sort keys: numbers as numbers (whole numbers exactly), anything else as text.
bool key_less(const QVariant& a, const QVariant& b) {
    if (is_numeric(a) && is_numeric(b)) {
        // Whole numbers are not compared as doubles, which are exact only up to 2^53:
        // 9007199254740993 would equal 9007199254740992.
        if (is_integral(a) && is_integral(b)) {
            if (a.userType() == QMetaType::ULongLong || b.userType() == QMetaType::ULongLong)
                return a.toULongLong() < b.toULongLong();
            return a.toLongLong() < b.toLongLong();
        }
        return a.toDouble() < b.toDouble();
    }
    // One number beside one text compares as text on both sides, so 10 comes before "9".
    return a.toString() < b.toString();
}

// The kinds of key that order a whole set of siblings by one plain comparison, matching the
// pairwise order of SortableTreeWidgetItem::lessThan; siblings of mixed kinds are not ranked,
// except rows with neither key nor text beside one kind of the others.
enum class KeyKind { Integer, Real, Text, CellNumber, CellText };

// The siblings' places in the order of `keys` (their keys), equal keys sharing one.
template <class Key> void assign_ranks(const std::vector<Key>& keys, std::vector<int>& ranks) {
    // Sorts positions rather than keys. Keys {5, 3, 5, 1} give the order 3, 1, 0, 2 and the ranks
    // {2, 1, 2, 0}. The caller sizes ranks to match keys.
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
    int rank = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        // In sorted order a neighbour is either equal or greater, so one comparison tells whether
        // a new rank starts.
        if (i > 0 && keys[size_t(order[i - 1])] < keys[size_t(order[i])])
            ++rank;
        ranks[size_t(order[i])] = rank;
    }
}

// Whether `text` trimmed and lower-cased is `lowered`, without making the new text when both
// are ASCII (addresses, transaction ids), as a filter pass does for every row.
bool equals_lowered(const QString& text, const QString& lowered) {
    // Only the row's text is trimmed and lower-cased; the other side must come in lower case, as
    // filter() stores it.
    const QStringView t = QStringView(text).trimmed();
    if (t.size() == lowered.size()) {
        bool ascii = true;
        bool equal = true;
        for (qsizetype i = 0; i < t.size() && ascii && equal; ++i) {
            const char16_t c = t[i].unicode();
            ascii = c < 0x80 && lowered[int(i)].unicode() < 0x80;
            equal = char16_t(c >= 'A' && c <= 'Z' ? c + 32 : c) == lowered[int(i)].unicode();
        }
        // An ASCII mismatch settles it even when other characters follow, since all before it was
        // ASCII too. Only a non-ASCII character met in the loop leads to the full lower-casing
        // below.
        if (ascii)
            return equal;
    } else if (std::all_of(t.begin(), t.end(), [](QChar c) { return c.unicode() < 0x80; }) &&
               std::all_of(lowered.begin(), lowered.end(),
                           [](QChar c) { return c.unicode() < 0x80; })) {
        return false; // lower-casing ASCII keeps the length
    }
    return t.toString().toLower() == lowered;
}

std::optional<double> locale_number(const QString& text) {
    // A Latin letter that no number holds (its exponent, or a word for infinity or not a
    // number) makes the text no number in any locale, without reading it: most cells hold
    // addresses and labels.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char16_t lower = u >= 'A' && u <= 'Z' ? char16_t(u + 32) : u;
        // "1e5" and "inf" pass on to the locale, while "3 coins" is turned down at its c.
        if (lower >= 'a' && lower <= 'z' && !QStringView(u"aefinty").contains(QChar(lower)))
            return std::nullopt;
    }
    bool ok = false;
    // The default locale decides what a number looks like: with a decimal comma, "1,5" is 1.5.
    const double v = QLocale().toDouble(text, &ok);
    if (ok)
        return v;
    return std::nullopt;
}

} // namespace

// Takes ownership of the rows and deletes them, on the thread when there are many, else at once.
// The rows must be out of the model already, and none may be a descendant of another, since each
// deletes its own children.
void delete_rows(TaskThread* thread, std::vector<SortableTreeWidgetItem*> rows) {
    constexpr size_t many = 1000;
    // The rows and their descendants, counted until there are many: a few group rows may hold
    // 100,000 rows. Every row on the stack is still to be counted.
    bool is_many = rows.size() > many;
    std::vector<const SortableTreeWidgetItem*> stack(rows.begin(), rows.end());
    for (size_t count = 0; !is_many && !stack.empty();) {
        const SortableTreeWidgetItem* item = stack.back();
        stack.pop_back();
        ++count;
        // Adds rows counted, rows waiting and this row's children. A single group of 1500 gives 1
        // + 0 + 1500, over 1000, and stops before any child is pushed.
        is_many = count + stack.size() + size_t(item->childCount()) > many;
        for (int i = 0; !is_many && i < item->childCount(); ++i)
            stack.push_back(item->child(i));
    }
    // Copies of the closure share this one list, so clearing it after the deletion holds for all
    // of them.
    auto doomed = std::make_shared<std::vector<SortableTreeWidgetItem*>>(std::move(rows));
    const auto delete_all = [doomed] {
        for (SortableTreeWidgetItem* item : *doomed)
            delete item;
        doomed->clear();
    };
    if (thread && is_many)
        thread->add(delete_all);
    else
        delete_all();
}

// --- SortableTreeWidgetItem --------------------------------------------------------------------

SortableTreeWidgetItem::SortableTreeWidgetItem(const QStringList& texts) {
    cells_.reserve(size_t(texts.size()));
    for (int i = 0; i < texts.size(); ++i)
        setText(i, texts[i]);
}

// Deletes the whole subtree but tells neither parent nor model, so a row that hangs in a tree has
// to be taken out first.
SortableTreeWidgetItem::~SortableTreeWidgetItem() {
    for (SortableTreeWidgetItem* c : children_)
        delete c;
}

// Grows the row to hold the column, which can move its cells: a reference from an earlier call
// must not be kept across this one. Callers rule out negative columns first.
SortableTreeWidgetItem::Cell& SortableTreeWidgetItem::cell(int column) {
    if (column >= int(cells_.size()))
        cells_.resize(size_t(column) + 1);
    return cells_[size_t(column)];
}

// The reading counterpart of cell(): a column nobody has set yet gives null and does not grow the
// row.
const SortableTreeWidgetItem::Cell* SortableTreeWidgetItem::find_cell(int column) const {
    if (column < 0 || column >= int(cells_.size()))
        return nullptr;
    return &cells_[size_t(column)];
}

void SortableTreeWidgetItem::changed(int column) {
    if (!model_)
        return;
    // Before the model tells the proxy, which may compare this row again at once.
    if (parent_ && parent_->ranked_column_ == column) {
        // A row counts as stale once, however often it changes. Any role of the ranked column
        // counts, since the sort key may be stored under any of them.
        int& rank = parent_->child_ranks_[size_t(row_)];
        if (rank >= 0) {
            rank = -1;
            ++parent_->stale_ranks_;
        }
    }
    model_->cell_changed(this, column);
}

// Null means the role was never set or was cleared. The pointer is good until the cell next
// changes.
const QVariant* SortableTreeWidgetItem::find_value(int column, int role) const {
    const Cell* c = find_cell(column);
    if (!c)
        return nullptr;
    for (const auto& [r, v] : c->values)
        if (r == role)
            return &v;
    return nullptr;
}

QString SortableTreeWidgetItem::text(int column) const {
    const Cell* c = find_cell(column);
    return c ? c->text : QString();
}

void SortableTreeWidgetItem::setText(int column, const QString& text) {
    if (column < 0)
        return;
    Cell& c = cell(column);
    c.text = text;
    // Parsed once on writing, so that the many comparisons of a sort do not parse the text again.
    c.number = locale_number(text);
    changed(column);
}

QVariant SortableTreeWidgetItem::data(int column, int role) const {
    // Both roles read the one cell text; neither is kept among the role values.
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return text(column);
    const QVariant* v = find_value(column, role);
    return v ? *v : QVariant();
}

void SortableTreeWidgetItem::setData(int column, int role, const QVariant& value) {
    if (column < 0)
        return;
    // An editor commits through the model's setData with EditRole and so ends up in setText, which
    // also renews the number.
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        setText(column, value.toString());
        return;
    }
    auto& values = cell(column).values;
    auto it = std::find_if(values.begin(), values.end(),
                           [role](const auto& p) { return p.first == role; });
    // An invalid value clears the role. For the sort role this makes lessThan go back to the
    // cell's number or text.
    if (!value.isValid()) {
        if (it != values.end())
            values.erase(it);
    } else if (it != values.end()) {
        it->second = value;
    } else {
        values.emplace_back(role, value);
    }
    changed(column);
}

// An unset role is an invalid QVariant, which the cast turns into a default QIcon; the font and
// brush getters below work the same way.
QIcon SortableTreeWidgetItem::icon(int column) const {
    return qvariant_cast<QIcon>(data(column, Qt::DecorationRole));
}
void SortableTreeWidgetItem::setIcon(int column, const QIcon& icon) {
    setData(column, Qt::DecorationRole, icon);
}
QFont SortableTreeWidgetItem::font(int column) const {
    return qvariant_cast<QFont>(data(column, Qt::FontRole));
}
void SortableTreeWidgetItem::setFont(int column, const QFont& font) {
    setData(column, Qt::FontRole, font);
}
QBrush SortableTreeWidgetItem::foreground(int column) const {
    return qvariant_cast<QBrush>(data(column, Qt::ForegroundRole));
}
void SortableTreeWidgetItem::setForeground(int column, const QBrush& brush) {
    setData(column, Qt::ForegroundRole, brush);
}
QBrush SortableTreeWidgetItem::background(int column) const {
    return qvariant_cast<QBrush>(data(column, Qt::BackgroundRole));
}
void SortableTreeWidgetItem::setBackground(int column, const QBrush& brush) {
    setData(column, Qt::BackgroundRole, brush);
}
QString SortableTreeWidgetItem::toolTip(int column) const {
    return data(column, Qt::ToolTipRole).toString();
}
void SortableTreeWidgetItem::setToolTip(int column, const QString& tip) {
    setData(column, Qt::ToolTipRole, tip);
}
void SortableTreeWidgetItem::setTextAlignment(int column, int alignment) {
    setData(column, Qt::TextAlignmentRole, alignment);
}

void SortableTreeWidgetItem::setFlags(Qt::ItemFlags flags) {
    flags_ = flags;
    if (!model_)
        return;
    // The model answers flags() for top-level rows from this copy, so it has to be current before
    // row_changed signals.
    if (parent_ == model_->root())
        model_->top_rows_[size_t(row_)].flags = flags;
    model_->row_changed(this);
}

void SortableTreeWidgetItem::setHidden(bool hidden) {
    if (hidden_ == hidden)
        return;
    hidden_ = hidden;
    if (!model_)
        return;
    // The filter judges top-level rows by this copy; row_changed then makes the proxy judge the
    // row again.
    if (parent_ == model_->root())
        model_->top_rows_[size_t(row_)].hidden = hidden;
    model_->row_changed(this);
}

void SortableTreeWidgetItem::setExpanded(bool expanded) {
    // Kept even when the row has no place in the view now; restore_expansion applies the mark
    // after the next filter pass.
    expanded_ = expanded;
    if (MyTreeWidget* list = treeWidget())
        if (const QModelIndex index = list->view_index(this); index.isValid())
            list->setExpanded(index, expanded);
}

SortableTreeWidgetItem* SortableTreeWidgetItem::child(int index) const {
    if (index < 0 || index >= int(children_.size()))
        return nullptr;
    return children_[size_t(index)];
}

int SortableTreeWidgetItem::indexOfChild(const SortableTreeWidgetItem* child) const {
    // The answer comes straight from row_, which is why each insertion and removal renumbers the
    // rows behind it.
    if (!child || child->parent_ != this)
        return -1;
    return child->row_;
}

void SortableTreeWidgetItem::addChild(SortableTreeWidgetItem* child) {
    insertChild(childCount(), child);
}

void SortableTreeWidgetItem::addChildren(const std::vector<SortableTreeWidgetItem*>& children) {
    // An attached parent must go through the model, which signals the views and keeps flags and
    // ranks in step. A detached one is spliced directly. The children must not still belong to
    // another parent, as nothing removes them there.
    if (model_) {
        model_->insert(this, childCount(), children);
        return;
    }
    for (SortableTreeWidgetItem* c : children) {
        c->parent_ = this;
        c->row_ = int(children_.size());
        children_.push_back(c);
    }
}

void SortableTreeWidgetItem::insertChild(int index, SortableTreeWidgetItem* child) {
    // Index -5 inserts in front and 99 among 3 children appends.
    index = std::clamp(index, 0, childCount());
    if (model_) {
        model_->insert(this, index, {child});
        return;
    }
    child->parent_ = this;
    children_.insert(children_.begin() + index, child);
    for (int i = index; i < childCount(); ++i)
        children_[size_t(i)]->row_ = i;
}

SortableTreeWidgetItem* SortableTreeWidgetItem::takeChild(int index) {
    if (index < 0 || index >= childCount())
        return nullptr;
    // Either way the caller owns the row returned.
    if (model_)
        return model_->take(this, index);
    SortableTreeWidgetItem* c = children_[size_t(index)];
    children_.erase(children_.begin() + index);
    for (int i = index; i < childCount(); ++i)
        children_[size_t(i)]->row_ = i;
    c->parent_ = nullptr;
    return c;
}

MyTreeWidget* SortableTreeWidgetItem::treeWidget() const {
    // The model is created with the list as its QObject parent. The call is qualified because
    // QAbstractItemModel's parent(index) hides the other one.
    return model_ ? qobject_cast<MyTreeWidget*>(model_->QObject::parent()) : nullptr;
}

void SortableTreeWidgetItem::attach(MyTreeModel* model) {
    // The whole subtree is marked, so a change to a deep row reaches the model too; null detaches
    // it.
    model_ = model;
    for (SortableTreeWidgetItem* c : children_)
        c->attach(model);
}

bool SortableTreeWidgetItem::lessThan(const SortableTreeWidgetItem& other, int column,
                                      int sort_role) const {
    const QVariant mine = data(column, sort_role);
    const QVariant theirs = other.data(column, sort_role);
    // Keys count only when both rows have one. With DisplayRole as the sort role both are always
    // valid strings, so cells compare as text.
    if (mine.isValid() && theirs.isValid())
        return key_less(mine, theirs);
    const Cell* a = find_cell(column);
    const Cell* b = other.find_cell(column);
    // Unkeyed cells "9" and "10" order as numbers; "9" and "abc" fall through to text.
    if (a && b && a->number && b->number)
        return *a->number < *b->number;
    return text(column) < other.text(column);
}

// --- MyTreeModel -------------------------------------------------------------------------------

MyTreeModel::MyTreeModel(MyTreeWidget* list)
    : QAbstractItemModel(list), root_(std::make_unique<SortableTreeWidgetItem>()), list_(list) {
    // Marks the hidden root as attached, so that adding to it goes through insert. It has no index
    // of its own: an invalid index stands for it.
    root_->model_ = this;
}

MyTreeModel::~MyTreeModel() = default;

void MyTreeModel::set_headers(const QStringList& headers) {
    const int old = headers_.size();
    // Going from 3 headers to 5 announces columns 3 to 4. The rows are not touched, and cells
    // beyond the header stay stored.
    if (headers.size() > old) {
        beginInsertColumns({}, old, headers.size() - 1);
        headers_ = headers;
        endInsertColumns();
    } else if (headers.size() < old) {
        beginRemoveColumns({}, headers.size(), old - 1);
        headers_ = headers;
        endRemoveColumns();
    } else {
        headers_ = headers;
    }
    if (!headers_.isEmpty())
        emit headerDataChanged(Qt::Horizontal, 0, headers_.size() - 1);
}

SortableTreeWidgetItem* MyTreeModel::item_of(const QModelIndex& index) {
    return index.isValid() ? static_cast<SortableTreeWidgetItem*>(index.internalPointer())
                           : nullptr;
}

QModelIndex MyTreeModel::index_of(const SortableTreeWidgetItem* item, int column) const {
    // A detached row or one of another model gets an invalid index, which view_index and is_shown
    // pass on as "not shown".
    if (!item || item == root_.get() || item->model_ != this)
        return {};
    return createIndex(item->row_, column, const_cast<SortableTreeWidgetItem*>(item));
}

QModelIndex MyTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const SortableTreeWidgetItem* p = parent.isValid() ? item_of(parent) : root_.get();
    if (row < 0 || column < 0 || column >= headers_.size() || row >= p->childCount())
        return {};
    return createIndex(row, column, p->children_[size_t(row)]);
}

QModelIndex MyTreeModel::parent(const QModelIndex& index) const {
    const SortableTreeWidgetItem* item = item_of(index);
    if (!item || !item->parent_ || item->parent_ == root_.get())
        return {};
    // The parent index is in column 0, matching rowCount, which gives children to that column
    // alone.
    return createIndex(item->parent_->row_, 0, item->parent_);
}

int MyTreeModel::rowCount(const QModelIndex& parent) const {
    // By Qt's convention for trees, only the first column carries children.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const SortableTreeWidgetItem* p = parent.isValid() ? item_of(parent) : root_.get();
    return p->childCount();
}

bool MyTreeModel::hasChildren(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0)
        return false;
    // Answered from the compact copy, so that asking about many top-level rows does not load each
    // scattered item.
    if (const TopRow* top = top_row(parent))
        return top->has_children;
    const SortableTreeWidgetItem* p = parent.isValid() ? item_of(parent) : root_.get();
    return p->childCount() > 0;
}

int MyTreeModel::columnCount(const QModelIndex&) const { return headers_.size(); }

QVariant MyTreeModel::data(const QModelIndex& index, int role) const {
    const SortableTreeWidgetItem* item = item_of(index);
    return item ? item->data(index.column(), role) : QVariant();
}

bool MyTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    SortableTreeWidgetItem* item = item_of(index);
    if (!item)
        return false;
    item->setData(index.column(), role, value);
    return true;
}

Qt::ItemFlags MyTreeModel::flags(const QModelIndex& index) const {
    if (const TopRow* top = top_row(index))
        return top->flags;
    const SortableTreeWidgetItem* item = item_of(index);
    return item ? item->flags() : Qt::NoItemFlags;
}

// Gives the copied facts when the index is a top-level row, else null. Row numbers repeat under
// every parent, so the item pointer is compared too. The result points into top_rows_ and lasts
// until the next insertion, removal or reset.
const MyTreeModel::TopRow* MyTreeModel::top_row(const QModelIndex& index) const {
    const auto& top = root_->children_;
    const auto row = size_t(index.row());
    if (index.isValid() && row < top.size() && top[row] == index.internalPointer())
        return &top_rows_[row];
    return nullptr;
}

QVariant MyTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < headers_.size())
        return headers_[section];
    return {};
}

// Puts detached rows under parent at row, which must lie within 0 and the child count. Children,
// row numbers, copies and ranks are all in place before endInsertRows, because the proxy then
// reads them at once.
void MyTreeModel::insert(SortableTreeWidgetItem* parent, int row,
                         const std::vector<SortableTreeWidgetItem*>& items) {
    if (items.empty())
        return;
    const QModelIndex pi = index_of(parent);
    beginInsertRows(pi, row, row + int(items.size()) - 1);
    auto& kids = parent->children_;
    kids.insert(kids.begin() + row, items.begin(), items.end());
    const bool top = parent == root_.get();
    std::vector<TopRow> tops;
    if (top)
        tops.reserve(items.size());
    const int column = list_->proxy()->sortColumn();
    // One pass over the new rows, which at 100,000 lie scattered in memory.
    int i = row;
    for (SortableTreeWidgetItem* c : items) {
        c->parent_ = parent;
        c->row_ = i++;
        c->attach(this);
        if (top)
            tops.push_back({c->flags_, !c->children_.empty(), c->hidden_});
        // The children of the new rows are ranked here, since the later call for the parent does
        // not go deeper.
        if (column >= 0 && !c->children_.empty())
            rank_children(c, column, false);
    }
    for (; i < int(kids.size()); ++i)
        kids[size_t(i)]->row_ = i;
    if (top)
        top_rows_.insert(top_rows_.begin() + row, tops.begin(), tops.end());
    else if (parent->parent_ == root_.get())
        top_rows_[size_t(parent->row_)].has_children = true;
    // Keeps the ranks as long as the child list. Three rows added to 100 ranked ones are 3 stale
    // entries, under the limit of 32, so the other 100 keep their ranks.
    if (parent->ranked_column_ >= 0) {
        parent->child_ranks_.insert(parent->child_ranks_.begin() + row, items.size(), -1);
        parent->stale_ranks_ += int(items.size());
    }
    // The proxy places the new rows when it hears of them: rank them first.
    rank_children(parent, column, false, false);
    endInsertRows();
}

SortableTreeWidgetItem* MyTreeModel::take(SortableTreeWidgetItem* parent, int row) {
    beginRemoveRows(index_of(parent), row, row);
    auto& kids = parent->children_;
    SortableTreeWidgetItem* c = kids[size_t(row)];
    kids.erase(kids.begin() + row);
    for (int i = row; i < int(kids.size()); ++i)
        kids[size_t(i)]->row_ = i;
    c->parent_ = nullptr;
    if (parent == root_.get())
        top_rows_.erase(top_rows_.begin() + row);
    else if (parent->parent_ == root_.get())
        top_rows_[size_t(parent->row_)].has_children = !kids.empty();
    // Removing a rank leaves the others in the right order, gap or not, so nothing goes stale.
    if (parent->ranked_column_ >= 0)
        parent->child_ranks_.erase(parent->child_ranks_.begin() + row);
    // Ranks inside the taken subtree follow this list's column and role, which need not hold where
    // the row goes next.
    forget_ranks(c);
    c->attach(nullptr);
    endRemoveRows();
    return c;
}

void MyTreeModel::remove_all() {
    // The rows are deleted between the two reset signals, which make proxy and view drop the
    // indexes pointing at them.
    beginResetModel();
    for (SortableTreeWidgetItem* c : root_->children_)
        delete c;
    root_->children_.clear();
    top_rows_.clear();
    forget_ranks(root_.get());
    endResetModel();
}

std::vector<SortableTreeWidgetItem*>
MyTreeModel::replace_all(std::vector<SortableTreeWidgetItem*> items,
                         const std::optional<RowRanks>& ranks) {
    beginResetModel();
    // The old rows go to the caller, who owns them. Their parent and model pointers stay as they
    // were, so they are fit for deleting but not for changing: changed() would still act on this
    // model.
    std::vector<SortableTreeWidgetItem*> old = std::exchange(root_->children_, std::move(items));
    root_->ranked_column_ = -1;
    root_->stale_ranks_ = 0;
    root_->child_ranks_.clear();
    top_rows_.clear();
    top_rows_.reserve(root_->children_.size());
    const int column = list_->proxy()->sortColumn();
    // Ranks made with the order of now hold; others are made again.
    const bool ranked = ranks && ranks->column == column && ranks->role == list_->sort_key_role();
    int i = 0;
    for (SortableTreeWidgetItem* c : root_->children_) {
        c->parent_ = root_.get();
        c->row_ = i++;
        c->attach(this);
        top_rows_.push_back({c->flags_, !c->children_.empty(), c->hidden_});
        if (!c->children_.empty()) {
            // Ranks brought along for another role could have the same column number, and
            // rank_children compares only the column.
            if (!ranked)
                forget_ranks(c);
            if (column >= 0)
                rank_children(c, column, false);
        }
    }
    // An empty set of ranks means the rows could not be ranked or there was no column. The size
    // check sends that case to rank_children and keeps child_ranks_ as long as the child list.
    if (ranked && ranks->ranks.size() == root_->children_.size()) {
        root_->ranked_column_ = column;
        root_->child_ranks_ = ranks->ranks;
    } else {
        // The proxy sorts the new rows as soon as the view asks for them: rank them first.
        rank_children(root_.get(), column, false, false);
    }
    endResetModel();
    return old;
}

// Renews the ranks of parent's children, and with deep those of its descendants, where it pays.
// Column -1 means no order and does nothing.
void MyTreeModel::rank_children(SortableTreeWidgetItem* parent, int column, bool all_stale,
                                bool deep) {
    if (column < 0)
        return;
    auto& kids = parent->children_;
    if (deep)
        for (SortableTreeWidgetItem* c : kids)
            if (!c->children_.empty())
                rank_children(c, column, all_stale);
    // Few rows compare quickly by their keys; after a few changes the rows changed do.
    constexpr int few = 32;
    const int n = int(kids.size());
    // A new column is ranked only above 32 rows. For the same column, 800 rows put up with max(32,
    // 100) = 100 stale ones, or with none when all_stale is set. Ranks left over for another
    // column do no harm, as lessThan checks the column.
    const bool needed = parent->ranked_column_ != column
                            ? n > few
                            : parent->stale_ranks_ > (all_stale ? 0 : std::max(few, n / 8));
    if (!needed)
        return;
    parent->ranked_column_ = column;
    parent->stale_ranks_ = 0;
    parent->child_ranks_ = rank_rows(kids, column, list_->sort_key_role());
    // These siblings cannot be ranked. A rank of -1 sends each comparison to the items themselves,
    // and the recorded column keeps the attempt from being repeated at once.
    if (parent->child_ranks_.empty())
        parent->child_ranks_.assign(kids.size(), -1);
}

// Gives one rank per row, or nothing when a single plain comparison cannot reproduce lessThan for
// all pairs. It must agree with lessThan, because the proxy mixes both within one sort.
std::vector<int> MyTreeModel::rank_rows(const std::vector<SortableTreeWidgetItem*>& kids,
                                        int column, int role) {
    const bool text_role = role == Qt::DisplayRole || role == Qt::EditRole;
    std::optional<KeyKind> kind;
    std::vector<qint64> integers;
    std::vector<double> reals;
    std::vector<QString> texts;
    // Rows without a key and with an empty cell (a History row of unknown amount) come before
    // every row whose cell has a text, whatever its key, and equal each other: they take the
    // first place, and the others are ranked among themselves.
    std::vector<size_t> blanks, others;
    bool keyed_without_text = false;
    for (size_t i = 0; i < kids.size(); ++i) {
        const SortableTreeWidgetItem* c = kids[i];
        // A row type of its own may order itself differently.
        if (typeid(*c) != typeid(SortableTreeWidgetItem))
            return {};
        const QVariant* v = text_role ? nullptr : c->find_value(column, role);
        const SortableTreeWidgetItem::Cell* cell = c->find_cell(column);
        // With a text role there are no blanks: an empty text is then simply the smallest key.
        if (!text_role && !v && (!cell || cell->text.isEmpty())) {
            blanks.push_back(i);
            continue;
        }
        others.push_back(i);
        if (v && (!cell || cell->text.isEmpty()))
            keyed_without_text = true;
        KeyKind k;
        if (text_role) {
            k = KeyKind::Text;
            texts.push_back(c->text(column));
        } else if (v && is_integral(*v) && v->userType() != QMetaType::ULongLong) {
            k = KeyKind::Integer;
            integers.push_back(v->toLongLong());
        } else if (v && (v->userType() == QMetaType::Double || v->userType() == QMetaType::Float)) {
            k = KeyKind::Real;
            reals.push_back(v->toDouble());
        } else if (v && is_numeric(*v)) {
            return {}; // an unsigned 64-bit key compares with the others by another rule
        } else if (v) {
            k = KeyKind::Text;
            texts.push_back(v->toString());
        } else if (cell->number) {
            // The cell exists here: a row with neither key nor cell text was set aside as blank
            // above.
            k = KeyKind::CellNumber;
            reals.push_back(*cell->number);
        } else {
            k = KeyKind::CellText;
            texts.push_back(cell->text);
        }
        // Kinds cannot be mixed: two keyed rows compare by key, but a keyed and an unkeyed one by
        // their cells, so no one list of keys gives the order.
        if (kind && *kind != k)
            return {};
        kind = k;
    }
    // A keyed row with an empty cell equals a blank one but not the rows around it by key.
    if (!blanks.empty() && keyed_without_text)
        return {};
    // Every comparison with NaN is false, which would break the ordering std::stable_sort relies
    // on.
    if (std::any_of(reals.begin(), reals.end(), [](double d) { return std::isnan(d); }))
        return {};
    std::vector<int> other_ranks(others.size());
    // One kind for all rows means at most one of the three lists has entries.
    if (!integers.empty())
        assign_ranks(integers, other_ranks);
    else if (!reals.empty())
        assign_ranks(reals, other_ranks);
    else
        assign_ranks(texts, other_ranks);
    std::vector<int> ranks(kids.size(), 0); // blank rows first
    // Unkeyed cells "", "7", "5", "7" have one blank; the others rank {1, 0, 1} and move up by
    // one, giving {0, 2, 1, 2}.
    const int first = blanks.empty() ? 0 : 1;
    for (size_t i = 0; i < others.size(); ++i)
        ranks[others[i]] = first + other_ranks[i];
    return ranks;
}

// Ranks rows that are not attached yet: it reads no list or model, taking column and role as
// arguments. Ranks of descendants are written into the rows, those of the top level returned.
// Small groups are ranked too.
std::vector<int> MyTreeModel::rank_tree(const std::vector<SortableTreeWidgetItem*>& rows,
                                        int column, int role) {
    if (column < 0)
        return {};
    for (SortableTreeWidgetItem* r : rows)
        if (!r->children_.empty()) {
            r->child_ranks_ = rank_tree(r->children_, column, role);
            if (r->child_ranks_.empty())
                r->child_ranks_.assign(r->children_.size(), -1);
            r->ranked_column_ = column;
            r->stale_ranks_ = 0;
        }
    return rank_rows(rows, column, role);
}

void MyTreeModel::forget_ranks(SortableTreeWidgetItem* parent) {
    // Column -1 matches no sorted column, so comparisons fall back to the items until the children
    // are ranked again.
    parent->ranked_column_ = -1;
    parent->stale_ranks_ = 0;
    parent->child_ranks_.clear();
    for (SortableTreeWidgetItem* c : parent->children_)
        forget_ranks(c);
}

void MyTreeModel::cell_changed(SortableTreeWidgetItem* item, int column) {
    // The root has no index, and a cell beyond the header is stored without being shown, so
    // neither is signalled.
    if (item == root_.get() || column >= headers_.size())
        return;
    const QModelIndex i = index_of(item, column);
    emit dataChanged(i, i);
}

void MyTreeModel::row_changed(SortableTreeWidgetItem* item) {
    if (item == root_.get() || headers_.isEmpty())
        return;
    emit dataChanged(index_of(item, 0), index_of(item, headers_.size() - 1));
}

// --- MyTreeFilterProxy -------------------------------------------------------------------------

MyTreeFilterProxy::MyTreeFilterProxy(MyTreeWidget* list)
    : QSortFilterProxyModel(list), list_(list) {
    // Rows that are added or changed are then placed and filtered as the model signals them,
    // without a new sort call.
    setDynamicSortFilter(true);
    // A parent stays while any of its children passes; only leaves are judged.
    setRecursiveFilteringEnabled(true);
}

void MyTreeFilterProxy::refilter() {
    // filterAcceptsRow sets this mark during a pass; a new filter tries the data columns afresh.
    data_unusable_ = false;
    // Rows coming back are placed in the order by comparisons.
    list_->tree_model()->rank_children(list_->tree_model()->root(), sortColumn(), true);
    // One new mapping and one layout change: telling the view of every run of rows that comes
    // or goes costs a move of the whole mapping per run, seconds at 100,000 rows.
    invalidate();
}

void MyTreeFilterProxy::sort(int column, Qt::SortOrder order) {
    // The base keeps a dynamic order it already has; rows changed since are placed as they
    // change.
    const bool unchanged = dynamicSortFilter() && column == sortColumn() && order == sortOrder();
    if (column >= 0 && !unchanged)
        list_->tree_model()->rank_children(list_->tree_model()->root(), column, true);
    // Ranks ascend for either order; the base turns the comparison round when descending.
    QSortFilterProxyModel::sort(column, order);
}

// Judges one source row. A row with children is turned down here and stays only if recursive
// filtering finds a passing leaf below it, so a group without matches disappears.
bool MyTreeFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    const SortableTreeWidgetItem* parent =
        source_parent.isValid() ? MyTreeModel::item_of(source_parent) : list_->invisibleRootItem();
    const SortableTreeWidgetItem* item = parent->child(source_row);
    if (!item)
        return false;
    const QString& f = list_->current_filter();
    // Without a filter a top-level row is judged without reading the row.
    if (f.isEmpty() && parent == list_->invisibleRootItem() && !parent->isHidden()) {
        const MyTreeModel::TopRow& top = list_->tree_model()->top_rows_[size_t(source_row)];
        // A group is refused here as well, leaving its fate to its children.
        return !top.hidden && !top.has_children;
    }
    // Hidden ancestors are checked because recursive filtering would otherwise bring a hidden
    // group back through a child that passes.
    for (const SortableTreeWidgetItem* a = item; a; a = a->parent())
        if (a->isHidden())
            return false;
    if (item->childCount() > 0)
        return false;
    if (f.isEmpty())
        return true;
    // Text columns match on any part of the cell, the data columns below only on the whole value:
    // "ab" finds "Cable" here but not there.
    for (int col : list_->filter_columns())
        if (const auto* c = item->find_cell(col); c && c->text.contains(f, Qt::CaseInsensitive))
            return true;
    if (data_unusable_)
        return false;
    for (int col : list_->filter_data_columns()) {
        const QVariant v = item->data(col, list_->filter_data_role());
        if (!v.canConvert<QString>()) {
            // One value that cannot become text ends the use of data columns for the rest of the
            // pass; text columns still count.
            data_unusable_ = true;
            return false;
        }
        if (equals_lowered(v.toString(), f))
            return true;
    }
    return false;
}

bool MyTreeFilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const SortableTreeWidgetItem* a = MyTreeModel::item_of(left);
    const SortableTreeWidgetItem* b = MyTreeModel::item_of(right);
    if (!a || !b)
        return false;
    // Top-level rows are known by their row in the root, without reading the rows themselves.
    const SortableTreeWidgetItem* root = list_->invisibleRootItem();
    // The child lists are compared first, so for top-level rows item->parent_ is not read.
    const auto parent_of = [root](const QModelIndex& i, const SortableTreeWidgetItem* item) {
        const auto& top = root->children_;
        return size_t(i.row()) < top.size() && top[size_t(i.row())] == item ? root : item->parent_;
    };
    const SortableTreeWidgetItem* p = parent_of(left, a);
    // Ranks mean something only among siblings and for the column they were made for. The indexes
    // are source indexes, so their rows fit child_ranks_ directly.
    if (p == parent_of(right, b) && p->ranked_column_ == left.column()) {
        const int x = p->child_ranks_[size_t(left.row())];
        const int y = p->child_ranks_[size_t(right.row())];
        // A stale row has -1 and is compared by its data. Ranks follow the same order as the
        // items, so both ways can meet in one sort.
        if (x >= 0 && y >= 0)
            return x < y;
    }
    return a->lessThan(*b, left.column(), list_->sort_key_role());
}

// --- MavrinItemDelegate ------------------------------------------------------------------------

MavrinItemDelegate::MavrinItemDelegate(MyTreeWidget* list)
    : QStyledItemDelegate(list), list_(list) {}

QWidget* MavrinItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
    // The detour through the list lets it note the open editor; it calls back to standard_editor
    // for the widget.
    return list_->createEditor(parent, option, index);
}

// --- MyTreeWidget ------------------------------------------------------------------------------

MyTreeWidget::MyTreeWidget(TreeWidgetOwner* owner, CreateMenu create_menu,
                           const QStringList& headers, const std::string& name, Options options,
                           QWidget* parent)
    : QTreeView(parent), filter_columns_(std::move(options.filter_columns)),
      filter_data_columns_(std::move(options.filter_data_columns)),
      filter_data_role_(options.filter_data_role), owner_(owner),
      create_menu_(std::move(create_menu)), sort_key_("mytreewidget_default_sort_" + name),
      model_(new MyTreeModel(this)), proxy_(new MyTreeFilterProxy(this)),
      stretch_column_(options.stretch_column),
      editable_columns_(options.editable_columns ? *options.editable_columns
                        : options.stretch_column ? std::vector<int>{*options.stretch_column}
                                                 : std::vector<int>{}),
      deferred_updates_(options.deferred_updates) {
    proxy_->setSourceModel(model_);
    // Gives the view a new selection model, so the selection signals can be connected only after
    // this.
    setModel(proxy_);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (create_menu_)
            create_menu_(pos);
    });
    // Lets the view work out positions from one row's height instead of measuring them all.
    setUniformRowHeights(true);
    setRootIsDecorated(false);
    // createEditor casts the item delegate to this type, so it must not be swapped for another
    // kind.
    setItemDelegate(new MavrinItemDelegate(this));
    // Editors open only through editItem.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // The view speaks in proxy indexes; only after mapping to the source does the internal
        // pointer lead to an item.
        SortableTreeWidgetItem* item = MyTreeModel::item_of(proxy_->mapToSource(index));
        if (!item)
            return;
        emit itemDoubleClicked(item, index.column());
        on_doubleclick(item, index.column());
    });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                emit currentItemChanged(MyTreeModel::item_of(proxy_->mapToSource(current)),
                                        MyTreeModel::item_of(proxy_->mapToSource(previous)));
            });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { emit itemSelectionChanged(); });
    // The view tells of every fold and unfold, by the user or by the program; rows it drops
    // while filtered leave without a word and keep their mark.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (SortableTreeWidgetItem* item = MyTreeModel::item_of(proxy_->mapToSource(index)))
            item->expanded_ = true;
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (SortableTreeWidgetItem* item = MyTreeModel::item_of(proxy_->mapToSource(index)))
            item->expanded_ = false;
    });
    // The columns must exist first: set_up_sort checks a stored column against their number.
    update_headers(headers);
    set_up_sort(options.default_sort, options.save_sort_settings);
}

MyTreeWidget::~MyTreeWidget() {
    // The proxy goes before the model it reads.
    setModel(nullptr);
    delete proxy_;
}

std::shared_ptr<SimpleConfig> MyTreeWidget::config() const {
    return owner_ ? owner_->config() : nullptr;
}

void MyTreeWidget::set_up_sort(std::optional<SortSpec> default_sort, bool save_sort_settings) {
    // Without an owner, a wallet or the wish to save, the order is neither read nor written, and
    // only default_sort applies.
    std::shared_ptr<Abstract_Wallet> wallet =
        owner_ && save_sort_settings ? owner_->wallet() : nullptr;
    if (wallet) {
        json stored = wallet->storage().get(sort_key_);
        // Nothing stored means the default order. Without a default, the null value fails the
        // checks below and the list stays unsorted.
        if (stored.is_null() || (stored.is_array() && stored.empty())) {
            stored = default_sort
                         ? json::array({default_sort->column, int(default_sort->qt_sort_order)})
                         : json();
        }
        // The value comes from a file: a column outside the header or an unknown order is
        // ignored like any malformed value.
        if (stored.is_array() && stored.size() >= 2 && stored[0].is_number_integer() &&
            stored[1].is_number_integer()) {
            const auto column = stored[0].get<int64_t>();
            const auto order = stored[1].get<int64_t>();
            // The stored pair is column and Qt order, 0 ascending and 1 descending: [2, 1] sorts
            // by the third column, largest first.
            if (column >= 0 && column < model_->columnCount() && (order == 0 || order == 1)) {
                setSortingEnabled(true);
                sortByColumn(int(column), Qt::SortOrder(order));
            }
        }
        // Connected after the stored order is applied, so that restoring it is not written back.
        // The weak pointer keeps this list from holding the storage alive.
        std::weak_ptr<WalletStorage> storage = wallet->storage_ptr();
        connect(header(), &QHeaderView::sortIndicatorChanged, this,
                [storage, key = sort_key_](int column, Qt::SortOrder order) {
                    if (auto s = storage.lock())
                        s->put(key, json::array({column, int(order)}));
                });
    } else if (default_sort) {
        setSortingEnabled(true);
        sortByColumn(default_sort->column, default_sort->qt_sort_order);
    }
}

void MyTreeWidget::update_headers(const QStringList& headers) {
    model_->set_headers(headers);
    // The header's sections follow the model's columns, so set_headers must come before the resize
    // modes are set.
    header()->setStretchLastSection(false);
    for (int col = 0; col < headers.size(); ++col)
        header()->setSectionResizeMode(col, stretch_column_ && col == *stretch_column_
                                                ? QHeaderView::Stretch
                                                : QHeaderView::Interactive);
    fit_columns();
}

void MyTreeWidget::fit_columns() {
    // Measures at most the first 200 top-level rows in view order; a wider cell further down does
    // not widen its column.
    const int rows = std::min(proxy_->rowCount(), 200);
    for (int col = 0; col < model_->columnCount(); ++col) {
        if (stretch_column_ && col == *stretch_column_)
            continue;
        int width = header()->sectionSizeHint(col);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex i = proxy_->index(row, col);
            QStyleOptionViewItem option = viewOptions();
            width = std::max(width, itemDelegate(i)->sizeHint(option, i).width());
        }
        // The first column also has to hold the tree's indentation.
        setColumnWidth(col, width + (col == 0 ? indentation() : 0));
    }
}

void MyTreeWidget::editItem(SortableTreeWidgetItem* item, int column) {
    if (!item || std::find(editable_columns_.begin(), editable_columns_.end(), column) ==
                     editable_columns_.end())
        return;
    // Remembers the text before editing, which editing_finished compares with the text afterwards.
    editing_itemcol_ = EditingItemCol{item, column, item->text(column)};
    const Qt::ItemFlags old = item->flags();
    // edit() opens an editor only on an index flagged editable, so the flag is lent for this one
    // call.
    item->setFlags(old | Qt::ItemIsEditable);
    edit(view_index(item, column));
    // The open editor stays; the row itself is not editable again.
    item->setFlags(old);
}

bool MyTreeWidget::permit_edit(SortableTreeWidgetItem* item, int column) {
    // The column must be listed as editable and the on_permit_edit hook must agree; the hook's
    // default allows it.
    return std::find(editable_columns_.begin(), editable_columns_.end(), column) !=
               editable_columns_.end() &&
           on_permit_edit(item, column);
}

bool MyTreeWidget::on_permit_edit(SortableTreeWidgetItem*, int) { return true; }

void MyTreeWidget::on_doubleclick(SortableTreeWidgetItem* item, int column) {
    if (permit_edit(item, column))
        editItem(item, column);
}

void MyTreeWidget::on_activated(SortableTreeWidgetItem* item, int column) {
    // Opens the context menu from the keyboard: it appears just below the row, 50 pixels from the
    // left whatever the column.
    QPoint pos = visualRect(view_index(item, column)).bottomLeft();
    pos.setX(50);
    emit customContextMenuRequested(pos);
}

QWidget* MyTreeWidget::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
    auto* delegate = static_cast<MavrinItemDelegate*>(itemDelegate());
    // A set editor_ is what makes update and finish_rebuild wait until editing_finished.
    editor_ = delegate->standard_editor(parent, option, index);
    return editor_;
}

void MyTreeWidget::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // The delegate has committed the text (or, on Escape, not) before the editor closes.
    QTreeView::closeEditor(editor, hint);
    editing_finished();
}

void MyTreeWidget::editing_finished() {
    // Nothing is being edited, so a second call for the same editor does nothing.
    if (!editor_ && !editing_itemcol_)
        return;
    editor_ = nullptr;
    if (editing_itemcol_) {
        // Copied and cleared before on_edited, which may set off an update while this is still
        // running.
        const EditingItemCol e = *editing_itemcol_;
        editing_itemcol_.reset();
        // Escape or an unchanged text leaves both equal, and no label is written.
        if (e.item->text(e.column) != e.prior)
            on_edited(e.item, e.column, e.prior);
    }
    // Comes after on_edited, so that the postponed rebuild already sees the new text. on_update
    // runs here only when start_rebuild has not taken the work over.
    if (pending_update_) {
        pending_update_ = false;
        deferred_update_ct_ = 0;
        if (!start_rebuild())
            on_update();
    }
}

void MyTreeWidget::on_edited(SortableTreeWidgetItem* item, int column, const QString&) {
    // The label's key is kept in the first column's UserRole, whichever column was edited.
    const QString key = item->data(0, Qt::UserRole).toString();
    const QString text = item->text(column);
    std::shared_ptr<Abstract_Wallet> wallet = owner_ ? owner_->wallet() : nullptr;
    if (!wallet)
        return;
    wallet->set_label(sstr(key), sstr(text));
    owner_->update_labels();
}

bool MyTreeWidget::should_defer_update_incr() {
    // Only a list that opted in and is out of sight skips the update; the count tells showEvent to
    // make up for it.
    const bool defer = deferred_updates_ && !isVisible() && !forced_update_;
    if (defer)
        ++deferred_update_ct_;
    return defer;
}

void MyTreeWidget::update() {
    // A rebuild would take away the row under the open editor, so it is noted and done by
    // editing_finished.
    if (editor_) {
        pending_update_ = true;
    } else {
        if (should_defer_update_incr())
            return;
        deferred_update_ct_ = 0;
        // The filter then applies to the new rows when they come.
        if (start_rebuild())
            return;
        rebuild_frozen([this] { on_update(); });
    }
    if (!current_filter_.isEmpty())
        filter(current_filter_);
}

bool MyTreeWidget::finish_rebuild(const std::function<void()>& attach) {
    // An editor may have opened while the rows were being built. False tells the caller that they
    // were not attached.
    if (editor_) {
        pending_update_ = true;
        return false;
    }
    rebuild_frozen(attach);
    if (!current_filter_.isEmpty())
        filter(current_filter_);
    return true;
}

void MyTreeWidget::build_rows_on(TaskThread& thread, RowBuilder build, bool compare) {
    // One build runs at a time. Three requests during it leave a single note, and take_built
    // starts one more build for them all.
    if (building_) {
        build_again_ = true;
        return;
    }
    building_ = true;
    build_again_ = false;
    labels_while_building_ = false;
    // The list may be destroyed while the thread works, so each callback checks this pointer
    // first.
    QPointer<MyTreeWidget> self(this);
    thread.add([build = std::move(build),
                shown = compare ? shown_digest_ : std::nullopt] { return build(shown); },
               [self, worker = QPointer<TaskThread>(&thread)](std::shared_ptr<BuiltRows> rows) {
                   if (self)
                       self->take_built(*rows);
                   // What the list did not take (rows not attached, the values and look-ups
                   // of 100,000 rows) is freed where it was made.
                   if (worker)
                       worker->add([rows = std::move(rows)]() mutable { rows.reset(); });
               },
               // Before the rows are handed over, also when the build failed.
               [self] {
                   if (self)
                       self->building_ = false;
               });
}

void MyTreeWidget::take_built(BuiltRows& rows) {
    if (drop_built_rows())
        return;
    // The builder found its result equal to what is shown: no reset, so selection and scroll
    // position stay.
    if (rows.unchanged) {
        ++unchanged_count_;
    } else if (finish_rebuild([this, &rows] { attach_built(rows); })) {
        shown_digest_ = rows.digest;
    } else {
        // The digest stays that of the rows still shown. The two notes below are cleared by the
        // next build_rows_on.
        return; // an editor is open: built again when it closes
    }
    redo_changes_in_place(std::exchange(labels_while_building_, false));
    // building_ is false again by now, so this request starts a build and is not merely noted.
    if (std::exchange(build_again_, false))
        rebuild_again();
}

void MyTreeWidget::rebuild_frozen(const std::function<void()>& rebuild) {
    // Painting stays off until the timer fires, so the list is not drawn half filled or scrolled
    // to the top. With this as its context, the timer does not fire for a destroyed list.
    setUpdatesEnabled(false);
    const int scroll = verticalScrollBar()->value();
    rebuild();
    // The view lays the new rows out from the event loop; the scroll range follows them.
    QTimer::singleShot(0, this, [this, scroll] {
        fit_columns();
        updateGeometry();
        verticalScrollBar()->setValue(scroll);
        setUpdatesEnabled(true);
    });
}

void MyTreeWidget::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    // However many updates were skipped out of sight, one makes up for them. forced_update_ gets
    // it past the visibility test.
    if (event->isAccepted() && deferred_update_ct_) {
        forced_update_ = true;
        update();
        forced_update_ = false;
    }
}

void MyTreeWidget::keyPressEvent(QKeyEvent* event) {
    // With an editor open these keys go on to the base class.
    if ((event->key() == Qt::Key_F2 || event->key() == Qt::Key_Return) && !editor_) {
        if (SortableTreeWidgetItem* item = currentItem())
            on_activated(item, currentColumn());
        return;
    }
    QTreeView::keyPressEvent(event);
}

// Collects childless rows below root in tree order, at most limit of them. It walks the items, so
// rows the filter hides are included; a root without children gives none.
std::vector<SortableTreeWidgetItem*> MyTreeWidget::get_leaves(SortableTreeWidgetItem* root,
                                                              std::optional<size_t> limit) const {
    std::vector<SortableTreeWidgetItem*> leaves;
    const size_t most = limit.value_or(SIZE_MAX);
    std::function<void(SortableTreeWidgetItem*)> walk = [&](SortableTreeWidgetItem* node) {
        // The limit is tested on each level, so the recursion unwinds as soon as it is reached.
        for (int i = 0; i < node->childCount() && leaves.size() < most; ++i) {
            SortableTreeWidgetItem* c = node->child(i);
            if (c->childCount() == 0)
                leaves.push_back(c);
            else
                walk(c);
        }
    };
    walk(root ? root : invisibleRootItem());
    return leaves;
}

void MyTreeWidget::filter(const QString& text) {
    // A list with nothing to search ignores the filter and does not store it.
    if (filter_columns_.empty() && filter_data_columns_.empty())
        return;
    // Lower case is what equals_lowered expects of the filter.
    current_filter_ = text.toLower();
    // The new filter replaces the view's rows at once, which leaves a current row it hides
    // nowhere and tells no one of selected rows it hides; a view told of each removed run
    // moves the current row to the nearest remaining sibling above (else below) and reports
    // the smaller selection, and so does this.
    const QModelIndex current = currentIndex();
    SortableTreeWidgetItem* const current_item = currentItem();
    SortableTreeWidgetItem* const current_parent = current_item ? current_item->parent() : nullptr;
    std::vector<SortableTreeWidgetItem*> above, below;
    // The siblings must be noted before refilter, while the old order is still there. Both lists
    // start with the nearest row.
    if (current.isValid()) {
        const QModelIndex parent = current.parent();
        for (int r = current.row() - 1; r >= 0; --r)
            above.push_back(MyTreeModel::item_of(proxy_->mapToSource(proxy_->index(r, 0, parent))));
        for (int r = current.row() + 1, n = proxy_->rowCount(parent); r < n; ++r)
            below.push_back(MyTreeModel::item_of(proxy_->mapToSource(proxy_->index(r, 0, parent))));
    }
    const auto selected_rows = [this] {
        int rows = 0;
        // A selected row may span several ranges, one per group of columns; counting those that
        // start at column 0 counts it once. Rows 2 to 4 add 3.
        for (const QItemSelectionRange& range : selectionModel()->selection())
            if (range.left() == 0)
                rows += range.height();
        return rows;
    };
    const int selected = selected_rows();

    proxy_->refilter();
    // Rows that come back are folded at first, so the items' own marks are applied again.
    restore_expansion();

    // When the parent has gone from the view as well, no sibling can stand in and nothing is
    // moved.
    if (current_item && !is_shown(current_item) &&
        (current_parent == invisibleRootItem() || is_shown(current_parent))) {
        SortableTreeWidgetItem* next = nullptr;
        // With rows A, B, C, D and C current, a filter that leaves A and D makes A current, as the
        // rows above are tried first.
        for (const auto* side : {&above, &below}) {
            const auto it = std::find_if(side->begin(), side->end(),
                                         [this](SortableTreeWidgetItem* i) { return is_shown(i); });
            if (it != side->end()) {
                next = *it;
                break;
            }
        }
        // NoUpdate moves the current row without selecting it.
        if (next)
            selectionModel()->setCurrentIndex(view_index(next, current.column()),
                                              QItemSelectionModel::NoUpdate);
        else
            emit currentItemChanged(nullptr, current_item);
    }
    if (selected_rows() < selected)
        emit itemSelectionChanged();
}

void MyTreeWidget::addTopLevelItem(SortableTreeWidgetItem* item) {
    insertTopLevelItem(topLevelItemCount(), item);
}

void MyTreeWidget::addTopLevelItems(const std::vector<SortableTreeWidgetItem*>& items) {
    // One insertion with one signal for the whole batch, where adding row by row would signal and
    // renumber each time.
    model_->insert(model_->root(), topLevelItemCount(), items);
}

std::vector<SortableTreeWidgetItem*>
MyTreeWidget::replace_top_level_items(std::vector<SortableTreeWidgetItem*> items,
                                      const std::optional<RowRanks>& ranks) {
    // The row being edited may be among those leaving, and editing_finished would otherwise read
    // it after it is deleted. The caller owns the rows returned.
    editing_itemcol_.reset();
    return model_->replace_all(std::move(items), ranks);
}

RowRanks MyTreeWidget::rank_for_attach(const std::vector<SortableTreeWidgetItem*>& rows, int column,
                                       int role) {
    // Column and role travel with the ranks, so that replace_all can tell whether the order has
    // changed since they were made.
    return {column, role, MyTreeModel::rank_tree(rows, column, role)};
}

void MyTreeWidget::insertTopLevelItem(int index, SortableTreeWidgetItem* item) {
    model_->insert(model_->root(), std::clamp(index, 0, topLevelItemCount()), {item});
}

SortableTreeWidgetItem* MyTreeWidget::takeTopLevelItem(int index) {
    return model_->root()->takeChild(index);
}

SortableTreeWidgetItem* MyTreeWidget::topLevelItem(int index) const {
    return model_->root()->child(index);
}

int MyTreeWidget::topLevelItemCount() const { return model_->root()->childCount(); }

SortableTreeWidgetItem* MyTreeWidget::invisibleRootItem() const { return model_->root(); }

void MyTreeWidget::clear() {
    // Dropped before the rows are deleted, for editing_finished would follow the pointer.
    editing_itemcol_.reset();
    model_->remove_all();
}

SortableTreeWidgetItem* MyTreeWidget::currentItem() const {
    return MyTreeModel::item_of(proxy_->mapToSource(currentIndex()));
}

int MyTreeWidget::currentColumn() const { return currentIndex().column(); }

void MyTreeWidget::setCurrentItem(SortableTreeWidgetItem* item, int column) {
    setCurrentIndex(view_index(item, column));
}

std::vector<SortableTreeWidgetItem*> MyTreeWidget::selectedItems() const {
    std::vector<SortableTreeWidgetItem*> items;
    // selectedRows gives one index per row, so no item appears twice.
    for (const QModelIndex& i : selectionModel()->selectedRows())
        if (SortableTreeWidgetItem* item = MyTreeModel::item_of(proxy_->mapToSource(i)))
            items.push_back(item);
    return items;
}

SortableTreeWidgetItem* MyTreeWidget::itemAt(const QPoint& pos) const {
    return MyTreeModel::item_of(proxy_->mapToSource(indexAt(pos)));
}

void MyTreeWidget::scrollToItem(SortableTreeWidgetItem* item) { scrollTo(view_index(item)); }

QModelIndex MyTreeWidget::view_index(SortableTreeWidgetItem* item, int column) const {
    // Invalid for null, for a detached row and for one the filter leaves out.
    return proxy_->mapFromSource(model_->index_of(item, column));
}

bool MyTreeWidget::is_shown(SortableTreeWidgetItem* item) const {
    // Tells whether the filter lets the row through; it may still sit in a folded group or outside
    // the visible area.
    return view_index(item).isValid();
}

void MyTreeWidget::set_sort_key_role(int role) {
    sort_key_role_ = role;
    // Must come before ranking: rank_children goes by column alone and would keep ranks made from
    // the old role's keys.
    model_->forget_ranks(model_->root());
    model_->rank_children(model_->root(), proxy_->sortColumn(), true);
    proxy_->invalidate();
    restore_expansion();
}

// Unfolds again the rows marked expanded once the proxy has rebuilt its mapping. It only unfolds,
// and it visits each row that has children, so marks below a folded group are applied too.
void MyTreeWidget::restore_expansion() {
    std::vector<SortableTreeWidgetItem*> stack{invisibleRootItem()};
    while (!stack.empty()) {
        SortableTreeWidgetItem* node = stack.back();
        stack.pop_back();
        for (SortableTreeWidgetItem* c : node->children_) {
            if (c->children_.empty())
                continue;
            // The isExpanded test spares needless calls for rows already open.
            if (c->expanded_)
                if (const QModelIndex index = view_index(c); index.isValid() && !isExpanded(index))
                    setExpanded(index, true);
            stack.push_back(c);
        }
    }
}

} // namespace zelvar::qt
