/*
 * Holds the rows of the connection table and changes them as view requests arrive, announcing each
 * change through Qt's model signals. Rows lie in a vector in the order they were added, each with
 * a growing sequence number, while an index maps an ip and port to the numbers of the rows showing
 * that pair. Updates and deletions take the smallest number under their key and turn it into a
 * position by binary search. A row's address and its index entry must therefore change together.
 */
#include "view/connection_table_model.h"

#include <QHashFunctions>
#include <algorithm>
#include <array>
#include <utility>

#include "state/texts.h"
#include "view/texts.h"

namespace framechat {

namespace {

// The order must match the cases in data(), and the array's size is the column count.
constexpr std::array<const char*, 6> kColumnCaptions = {"index", "name", "pwd",
                                                        "ip",    "port", "string"};

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }

}  // namespace

std::size_t ConnectionTableModel::KeyHash::operator()(const Key& key) const {
  return qHashMulti(0, key.ip, key.port);
}

ConnectionTableModel::ConnectionTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void ConnectionTableModel::Apply(const ViewRequest& request) {
  std::visit([this](const auto& r) { Apply(r); }, request);
}

void ConnectionTableModel::Apply(const AddConnectionRowRequest& request) {
  Row row;
  // Numbers only grow and rows are only appended, so rows_ stays sorted by seq even after
  // deletions; PositionOf depends on it.
  row.seq = nextSeq_++;
  row.caption = QString::fromUtf8(texts::kNoIndex);
  row.name = QString::fromUtf8(texts::kNotLoggedIn);
  row.pwd = row.name;
  row.ip = FromUtf8(request.ip);
  row.port = FromUtf8(request.port);

  // The new row's position is the size before the insert, and Qt must be told of it before rows_
  // changes.
  const int position = static_cast<int>(rows_.size());
  beginInsertRows(QModelIndex(), position, position);
  // The new sequence number is the largest, so it goes last in its key's set.
  std::set<uint64_t>& seqs = index_[Key{row.ip, row.port}];
  seqs.insert(seqs.end(), row.seq);
  // Moved last, because the index key and number above are still read from row.
  rows_.push_back(std::move(row));
  endInsertRows();
}

void ConnectionTableModel::Apply(const UpdateLoginRowRequest& request) {
  const Key key{FromUtf8(request.keyIp), FromUtf8(request.keyPort)};
  // Several rows may share an address; the oldest of them gets the login. Without a match the
  // request is dropped.
  const int position = FindFirst(key);
  if (position < 0) return;

  Row& row = rows_[static_cast<std::size_t>(position)];
  row.caption = QString::number(request.index);
  row.name = FromUtf8(request.name);
  row.pwd = QString::fromUtf8(texts::kPasswordMask);
  row.ip = FromUtf8(request.ip);
  row.port = FromUtf8(request.port);
  // The account's address equals the key in practice; should it ever differ, the row is found by
  // what it shows from now on.
  if (row.ip != key.ip || row.port != key.port) {
    // The sequence number stays the same, so the row keeps its position and only moves to another
    // key's set.
    Unindex(key, row.seq);
    index_[Key{row.ip, row.port}].insert(row.seq);
  }
  emit dataChanged(index(position, 0), index(position, columnCount() - 1), {Qt::DisplayRole});
}

void ConnectionTableModel::Apply(const DeleteConnectionRowRequest& request) {
  const Key key{FromUtf8(request.ip), FromUtf8(request.port)};
  const int position = FindFirst(key);
  if (position < 0) return;

  beginRemoveRows(QModelIndex(), position, position);
  // Has to come before the erase, which destroys the row the number is read from. The rows behind
  // it then shift down by one, but the index needs no repair since it stores numbers, not
  // positions.
  Unindex(key, rows_[static_cast<std::size_t>(position)].seq);
  rows_.erase(rows_.begin() + position);
  endRemoveRows();
}

// A valid parent is a cell, and cells of a flat table have no children.
int ConnectionTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kColumnCaptions.size());
}

QVariant ConnectionTableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.parent().isValid() ||
      index.row() >= rowCount() || index.column() >= columnCount()) {
    return {};
  }
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case 0:
      return row.caption;
    case 1:
      return row.name;
    case 2:
      return row.pwd;
    case 3:
      return row.ip;
    case 4:
      return row.port;
    // Column 5 shows the same fixed text in every row, so no row stores it.
    default:
      return QString::fromUtf8(texts::kRowString);
  }
}

QVariant ConnectionTableModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
  // The section is checked here because the array access below does no bounds check of its own.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= columnCount()) {
    return {};
  }
  return QString::fromUtf8(kColumnCaptions[static_cast<std::size_t>(section)]);
}

Qt::ItemFlags ConnectionTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Selectable but never editable.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

int ConnectionTableModel::FindFirst(const Key& key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return -1;
  // A key that is present has at least one number, since Unindex drops emptied sets, so begin()
  // can be dereferenced. The set is ordered, which makes this the oldest row.
  return PositionOf(*found->second.begin());
}

// Expects the number of an existing row; for another it would give the place of the next larger
// one. With rows numbered 4, 5 and 7, seq 7 yields position 2.
int ConnectionTableModel::PositionOf(uint64_t seq) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), seq,
                                   [](const Row& row, uint64_t s) { return row.seq < s; });
  return static_cast<int>(it - rows_.begin());
}

void ConnectionTableModel::Unindex(const Key& key, uint64_t seq) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  found->second.erase(seq);
  // An empty set left behind would break FindFirst, and the index would keep an entry for every
  // address ever shown.
  if (found->second.empty()) index_.erase(found);
}

}  // namespace framechat
