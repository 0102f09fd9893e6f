#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "view/view_request_queue.h"

namespace framechat {

// The rows of the connection view: one per live connection, in the order the connections opened.
// A row is a caption and five sub-items, shown in six columns "index", "name", "pwd", "ip",
// "port", "string". Read-only for the view; changed only by Apply.
//
// Update and delete act on the first row from the top whose ip and port equal the request's.
// Rather than scanning, rows are found through an index from (ip, port) to the sequence numbers
// of the rows with that key; rows carry increasing sequence numbers, so the first from the top is
// the smallest one, and its position is found by binary search in the rows, which stay sorted by
// sequence number. A burst of thousands of requests thus stays cheap.
//
// Thread: the user-interface thread only, like every Qt model.
class ConnectionTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit ConnectionTableModel(QObject* parent = nullptr);

  void Apply(const ViewRequest& request);
  void Apply(const AddConnectionRowRequest& request);
  void Apply(const UpdateLoginRowRequest& request);
  void Apply(const DeleteConnectionRowRequest& request);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  struct Row {
    uint64_t seq = 0;
    QString caption;
    QString name;  // sub-item 0
    QString pwd;   // sub-item 1
    QString ip;    // sub-item 2, half of the key
    QString port;  // sub-item 3, the other half
    // Sub-item 4 is the same for every row, so it is not stored.
  };

  struct Key {
    QString ip;
    QString port;
    bool operator==(const Key& other) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  // Position of the first row from the top with this key, or -1.
  int FindFirst(const Key& key) const;
  int PositionOf(uint64_t seq) const;
  void Unindex(const Key& key, uint64_t seq);

  std::vector<Row> rows_;                                       // Sorted by seq.
  std::unordered_map<Key, std::set<uint64_t>, KeyHash> index_;  // Never holds an empty set.
  uint64_t nextSeq_ = 0;
};

}  // namespace framechat
