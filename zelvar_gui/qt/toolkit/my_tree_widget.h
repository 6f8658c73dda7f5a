#pragma once
// The base of every wallet list: a tree view over its own row nodes, with labels edited in
// place and handed to the wallet, refreshes postponed while an editor is open or the list is
// hidden, a text filter over chosen columns and data, and a sort order kept in the wallet file.
// The rows live in a model and are filtered and sorted by a proxy, so a list of 100,000 rows
// sorts, filters and updates a row in place without rebuilding.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAbstractItemModel>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVariant>

namespace zelvar {
class Abstract_Wallet;
class SimpleConfig;
class WalletStorage;
} // namespace zelvar

namespace zelvar::qt {

class MyTreeModel;
class MyTreeWidget;

class SortableTreeWidgetItem;
class TaskThread;

// Deletes rows taken out of a list: many on `thread` (when there is one), which nothing else
// then waits for, else at once.
void delete_rows(TaskThread* thread, std::vector<SortableTreeWidgetItem*> rows);

// The places of a list's top-level rows in the order of a column under a sort key role, made
// where the rows were built (their children are ranked in them).
struct RowRanks {
    int column = -1;
    int role = 0;
    std::vector<int> ranks;
};

// The role of the sort keys (Qt's user role plus one).
inline constexpr int DataRole = Qt::UserRole + 1;

struct SortSpec {
    int column;
    Qt::SortOrder qt_sort_order;
};

// The wallet window a list belongs to.
class TreeWidgetOwner {
  public:
    virtual ~TreeWidgetOwner() = default;
    virtual std::shared_ptr<SimpleConfig> config() const = 0;
    // May be empty (no wallet open).
    virtual std::shared_ptr<Abstract_Wallet> wallet() const = 0;
    virtual void update_labels() = 0;
};

// One row: per-column text and values by role, flags, hidden state and children. Built
// detached and attached to a list; the setters of an attached row update its cells in place.
class SortableTreeWidgetItem {
  public:
    explicit SortableTreeWidgetItem(const QStringList& texts = {});
    virtual ~SortableTreeWidgetItem();
    SortableTreeWidgetItem(const SortableTreeWidgetItem&) = delete;
    SortableTreeWidgetItem& operator=(const SortableTreeWidgetItem&) = delete;

    int columnCount() const { return int(cells_.size()); }
    QString text(int column) const;
    void setText(int column, const QString& text);
    // Any role; Qt::DisplayRole and Qt::EditRole are the text.
    QVariant data(int column, int role) const;
    void setData(int column, int role, const QVariant& value);
    QIcon icon(int column) const;
    void setIcon(int column, const QIcon& icon);
    QFont font(int column) const;
    void setFont(int column, const QFont& font);
    QBrush foreground(int column) const;
    void setForeground(int column, const QBrush& brush);
    QBrush background(int column) const;
    void setBackground(int column, const QBrush& brush);
    QString toolTip(int column) const;
    void setToolTip(int column, const QString& tip);
    void setTextAlignment(int column, int alignment);

    Qt::ItemFlags flags() const { return flags_; }
    void setFlags(Qt::ItemFlags flags);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Whether the row is unfolded. Kept by the row, so that it unfolds again when a filter that
    // took it away gives it back; on an attached row shown by the filter it also unfolds it.
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);

    SortableTreeWidgetItem* parent() const { return parent_; }
    int childCount() const { return int(children_.size()); }
    SortableTreeWidgetItem* child(int index) const;
    int indexOfChild(const SortableTreeWidgetItem* child) const;
    void addChild(SortableTreeWidgetItem* child);
    void addChildren(const std::vector<SortableTreeWidgetItem*>& children);
    void insertChild(int index, SortableTreeWidgetItem* child);
    // Detaches the child; the caller owns it.
    SortableTreeWidgetItem* takeChild(int index);
    // The list the row is attached to, or null.
    MyTreeWidget* treeWidget() const;

    // The order in `column`: both sort keys under `sort_role` when present, else the texts read
    // as numbers in the user's locale, else the texts.
    virtual bool lessThan(const SortableTreeWidgetItem& other, int column, int sort_role) const;

  private:
    friend class MyTreeModel;
    friend class MyTreeFilterProxy;
    friend class MyTreeWidget;
    struct Cell {
        QString text;
        // The text read as a number in the user's locale, when it is one.
        std::optional<double> number;
        std::vector<std::pair<int, QVariant>> values;
    };
    Cell& cell(int column);
    const Cell* find_cell(int column) const;
    // The value stored under `role` (not the text roles), or null.
    const QVariant* find_value(int column, int role) const;
    void changed(int column);
    void attach(MyTreeModel* model);

    std::vector<Cell> cells_;
    std::vector<SortableTreeWidgetItem*> children_;
    SortableTreeWidgetItem* parent_ = nullptr;
    MyTreeModel* model_ = nullptr;
    int row_ = 0;
    // As a parent: each child's place in the order of `ranked_column_` (equal keys, equal
    // places; -1 unknown), by row, and how many were added or changed in that column since.
    // A sort compares these instead of reading two rows' keys at each comparison.
    std::vector<int> child_ranks_;
    int ranked_column_ = -1;
    int stale_ranks_ = 0;
    Qt::ItemFlags flags_ = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    bool hidden_ = false;
    bool expanded_ = false;
};

// The rows of a list.
class MyTreeModel : public QAbstractItemModel {
    Q_OBJECT
  public:
    explicit MyTreeModel(MyTreeWidget* list);
    ~MyTreeModel() override;

    SortableTreeWidgetItem* root() const { return root_.get(); }
    void set_headers(const QStringList& headers);
    const QStringList& headers() const { return headers_; }
    QModelIndex index_of(const SortableTreeWidgetItem* item, int column = 0) const;
    static SortableTreeWidgetItem* item_of(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    friend class SortableTreeWidgetItem;
    friend class MyTreeWidget;
    friend class MyTreeFilterProxy;
    struct TopRow {
        Qt::ItemFlags flags;
        bool has_children;
        bool hidden;
    };
    void insert(SortableTreeWidgetItem* parent, int row,
                const std::vector<SortableTreeWidgetItem*>& items);
    // The top-level rows replaced in one reset; the old ones come back, not yet deleted.
    std::vector<SortableTreeWidgetItem*> replace_all(std::vector<SortableTreeWidgetItem*> items,
                                                     const std::optional<RowRanks>& ranks);
    // The places of `rows` in the order of `column` under `role` (equal keys, equal places), as
    // the proxy compares them; empty when they cannot be ranked. Reads only the rows, which may
    // be detached and on another thread.
    static std::vector<int> rank_rows(const std::vector<SortableTreeWidgetItem*>& rows, int column,
                                      int role);
    // rank_rows, after ranking the children of each row (in the rows, as rank_children would).
    static std::vector<int> rank_tree(const std::vector<SortableTreeWidgetItem*>& rows, int column,
                                      int role);
    SortableTreeWidgetItem* take(SortableTreeWidgetItem* parent, int row);
    void remove_all();
    // The mirror of a top-level row, or null.
    const TopRow* top_row(const QModelIndex& index) const;
    void cell_changed(SortableTreeWidgetItem* item, int column);
    void row_changed(SortableTreeWidgetItem* item);
    // Ranks the children of `parent` (and, `deep`, of its descendants) in `column`, when any
    // changed (`all_stale`) or when enough changed that comparing their keys would cost more.
    void rank_children(SortableTreeWidgetItem* parent, int column, bool all_stale,
                       bool deep = true);
    void forget_ranks(SortableTreeWidgetItem* parent);

    std::unique_ptr<SortableTreeWidgetItem> root_;
    // What the view asks of every top-level row at each layout, and the filter without a text,
    // by row: read from the rows themselves, scattered in memory, it is the larger part of a
    // sort.
    std::vector<TopRow> top_rows_;
    QStringList headers_;
    MyTreeWidget* list_;
};

// The list's filter and order over its model.
class MyTreeFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    explicit MyTreeFilterProxy(MyTreeWidget* list);
    // A new filter pass.
    void refilter();
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    MyTreeWidget* list_;
    // Item data that cannot be read as text stops data matching for the rest of a pass.
    mutable bool data_unusable_ = false;
};

// Hands the creation of cell editors to the list, which so knows when one is open.
class MavrinItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit MavrinItemDelegate(MyTreeWidget* list);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    QWidget* standard_editor(QWidget* parent, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
        return QStyledItemDelegate::createEditor(parent, option, index);
    }

  private:
    MyTreeWidget* list_;
};

struct MyTreeWidgetOptions {
    std::optional<int> stretch_column;
    // Default: the stretch column alone.
    std::optional<std::vector<int>> editable_columns;
    bool deferred_updates = false;
    bool save_sort_settings = false;
    // Settings of the list kind.
    std::optional<SortSpec> default_sort;
    std::vector<int> filter_columns;
    std::vector<int> filter_data_columns;
    int filter_data_role = Qt::UserRole;
};

class MyTreeWidget : public QTreeView {
    Q_OBJECT
  public:
    using CreateMenu = std::function<void(const QPoint&)>;
    using Options = MyTreeWidgetOptions;

    // `name` is the list kind's name in the wallet file's sort key
    // ("mytreewidget_default_sort_" + name).
    MyTreeWidget(TreeWidgetOwner* owner, CreateMenu create_menu, const QStringList& headers,
                 const std::string& name, Options options = {}, QWidget* parent = nullptr);
    ~MyTreeWidget() override;

    void update_headers(const QStringList& headers);
    void editItem(SortableTreeWidgetItem* item, int column);
    bool permit_edit(SortableTreeWidgetItem* item, int column);
    virtual bool on_permit_edit(SortableTreeWidgetItem* item, int column);
    virtual void on_doubleclick(SortableTreeWidgetItem* item, int column);
    virtual void on_activated(SortableTreeWidgetItem* item, int column);
    // Called by the delegate: the standard editor, remembered as the open one.
    virtual QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                  const QModelIndex& index);
    void editing_finished();
    // The text really changed: by default the label of column 0's user data.
    virtual void on_edited(SortableTreeWidgetItem* item, int column, const QString& prior);
    bool should_defer_update_incr();
    // The guarded refresh (hides QWidget::update(), which repaints).
    using QTreeView::update;
    void update();
    virtual void on_update() {}
    // Every leaf below `root` (default the invisible root) in depth-first order; with `limit`,
    // only the first that many.
    std::vector<SortableTreeWidgetItem*>
    get_leaves(SortableTreeWidgetItem* root = nullptr,
               std::optional<size_t> limit = std::nullopt) const;
    virtual void filter(const QString& text);

    // The tree-widget operations the lists use.
    void addTopLevelItem(SortableTreeWidgetItem* item);
    void addTopLevelItems(const std::vector<SortableTreeWidgetItem*>& items);
    // Puts `items` in the place of every top-level row in one model reset, which at 100,000 rows
    // costs a fraction of a clear and an insert. The old rows come back detached, for the caller
    // to delete (on any thread: nothing refers to them any more).
    // `ranks` from rank_for_attach spare the GUI thread the ranking while the order is the same.
    std::vector<SortableTreeWidgetItem*>
    replace_top_level_items(std::vector<SortableTreeWidgetItem*> items,
                            const std::optional<RowRanks>& ranks = std::nullopt);
    // The ranks of detached rows in the order of `column` under `role`: the list's sortColumn()
    // and sort_key_role() when the rows were asked for. Any thread.
    static RowRanks rank_for_attach(const std::vector<SortableTreeWidgetItem*>& rows, int column,
                                    int role);
    void insertTopLevelItem(int index, SortableTreeWidgetItem* item);
    void addChild(SortableTreeWidgetItem* item) { addTopLevelItem(item); }
    void insertChild(int index, SortableTreeWidgetItem* item) { insertTopLevelItem(index, item); }
    SortableTreeWidgetItem* takeTopLevelItem(int index);
    SortableTreeWidgetItem* topLevelItem(int index) const;
    int topLevelItemCount() const;
    SortableTreeWidgetItem* invisibleRootItem() const;
    void clear();
    SortableTreeWidgetItem* currentItem() const;
    int currentColumn() const;
    void setCurrentItem(SortableTreeWidgetItem* item, int column = 0);
    std::vector<SortableTreeWidgetItem*> selectedItems() const;
    SortableTreeWidgetItem* itemAt(const QPoint& pos) const;
    void scrollToItem(SortableTreeWidgetItem* item);
    // Whether the row passes the filter and is shown.
    bool is_shown(SortableTreeWidgetItem* item) const;
    // The view's index of a cell (invalid when filtered out).
    QModelIndex view_index(SortableTreeWidgetItem* item, int column = 0) const;

    // The role whose values the order compares as sort keys (default DataRole).
    void set_sort_key_role(int role);
    int sort_key_role() const { return sort_key_role_; }

    MyTreeModel* tree_model() const { return model_; }
    MyTreeFilterProxy* proxy() const { return proxy_; }
    const QString& current_filter() const { return current_filter_; }
    const std::vector<int>& filter_columns() const { return filter_columns_; }
    const std::vector<int>& filter_data_columns() const { return filter_data_columns_; }
    int filter_data_role() const { return filter_data_role_; }
    std::optional<int> stretch_column() const { return stretch_column_; }
    const std::vector<int>& editable_columns() const { return editable_columns_; }
    QWidget* editor() const { return editor_; }
    bool pending_update() const { return pending_update_; }
    // Whether rows are being built on a task thread.
    bool building() const { return building_; }
    // Counts rows built on a task thread that showed nothing new, and were not attached.
    int unchanged_count() const { return unchanged_count_; }
    int deferred_update_ct() const { return deferred_update_ct_; }
    TreeWidgetOwner* owner() const { return owner_; }
    std::shared_ptr<SimpleConfig> config() const;
    const std::string& sort_key() const { return sort_key_; }

  signals:
    void itemDoubleClicked(SortableTreeWidgetItem* item, int column);
    void currentItemChanged(SortableTreeWidgetItem* current, SortableTreeWidgetItem* previous);
    void itemSelectionChanged();

  protected:
    // Starts a rebuild whose rows come later (built on another thread) and answers true; false
    // lets update() run on_update at once. A list that starts one ends it with finish_rebuild.
    virtual bool start_rebuild() { return false; }
    // Puts the rows of a started rebuild in place with `attach`, as update() puts on_update's,
    // and applies the filter to them. While an editor is open nothing is attached (false): the
    // rebuild is asked for again when the editor closes.
    bool finish_rebuild(const std::function<void()>& attach);

    // Rows built on a task thread and not yet attached; a list's own kind holds its rows.
    struct BuiltRows {
        virtual ~BuiltRows() = default;
        std::vector<uint8_t> digest; // of all that the rows show
        bool unchanged = false;      // the digest of the rows shown: nothing else was built
    };
    using RowBuilder =
        std::function<std::shared_ptr<BuiltRows>(const std::optional<std::vector<uint8_t>>& shown)>;
    // For start_rebuild: runs `build` on `thread`, handed the digest of the rows shown (none
    // unless `compare`), and attaches what it built with attach_built when it comes. Asked
    // again while rows are built, it builds once more after them (with rebuild_again).
    void build_rows_on(TaskThread& thread, RowBuilder build, bool compare);
    virtual void attach_built(BuiltRows& rows) { (void)rows; }
    // Whether rows that come now are dropped (after the window's clean-up).
    virtual bool drop_built_rows() const { return false; }
    // Makes again on newly attached rows the changes made in place to the old ones while they
    // were built, which they may predate; `labels`: a label refresh was among them.
    virtual void redo_changes_in_place(bool labels) { (void)labels; }
    virtual void rebuild_again() { update(); }
    // The rows shown were changed in place: the next rows built are attached whatever they show.
    void shown_rows_changed() { shown_digest_.reset(); }
    // Labels changed in place: rows being built are refreshed when they come.
    void labels_changed_in_place() {
        if (building_)
            labels_while_building_ = true;
    }

    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    // Column widths from the first rows' contents (fitting every row costs too much).
    virtual void fit_columns();

    std::vector<int> filter_columns_;
    std::vector<int> filter_data_columns_;
    int filter_data_role_;

  private:
    void set_up_sort(std::optional<SortSpec> default_sort, bool save_sort_settings);
    // Runs `rebuild` with the view frozen and its scroll position kept.
    void rebuild_frozen(const std::function<void()>& rebuild);
    void take_built(BuiltRows& rows);
    // Unfolds the shown rows that are marked unfolded: a new filter or order rebuilds the
    // view's rows, and the view forgets the state of every row it lost on the way.
    void restore_expansion();

    struct EditingItemCol {
        SortableTreeWidgetItem* item;
        int column;
        QString prior;
    };

    TreeWidgetOwner* owner_;
    CreateMenu create_menu_;
    std::string sort_key_;
    MyTreeModel* model_;
    MyTreeFilterProxy* proxy_;
    std::optional<int> stretch_column_;
    std::vector<int> editable_columns_;
    bool deferred_updates_;
    int deferred_update_ct_ = 0;
    bool forced_update_ = false;
    QPointer<QWidget> editor_;
    bool pending_update_ = false;
    std::optional<EditingItemCol> editing_itemcol_;
    QString current_filter_;
    int sort_key_role_ = DataRole;
    // Rows built on a task thread (build_rows_on).
    bool building_ = false;
    bool build_again_ = false;
    bool labels_while_building_ = false;
    int unchanged_count_ = 0;
    // The digest of what the attached rows show, while nothing changed them in place.
    std::optional<std::vector<uint8_t>> shown_digest_;
};

} // namespace zelvar::qt
