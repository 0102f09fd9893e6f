#pragma once

#include <QAbstractItemModel>
#include <string>
#include <vector>

#include "state/view_requests.h"

namespace framechat {

using TableRow = std::vector<std::string>;

// What a table shows, cell by cell, as UTF-8.
inline std::vector<TableRow> TableText(const QAbstractItemModel& model) {
  std::vector<TableRow> rows;
  for (int r = 0; r < model.rowCount(); ++r) {
    TableRow row;
    for (int c = 0; c < model.columnCount(); ++c) {
      row.push_back(model.data(model.index(r, c), Qt::DisplayRole).toString().toStdString());
    }
    rows.push_back(row);
  }
  return rows;
}

inline TableRow NotLoggedIn(const std::string& ip, const std::string& port) {
  return {"0", "未登录", "未登录", ip, port, "cmd"};
}

inline TableRow LoggedIn(const std::string& index, const std::string& name, const std::string& ip,
                         const std::string& port) {
  return {index, name, "******", ip, port, "cmd"};
}

inline AddConnectionRowRequest Add(const std::string& ip, const std::string& port) {
  return {ip, port};
}

// A login whose account address equals the connection's, as it always is in the server.
inline UpdateLoginRowRequest Login(const std::string& ip, const std::string& port, int32_t index,
                                   const std::string& name) {
  return {ip, port, index, name, ip, port};
}

inline DeleteConnectionRowRequest Delete(const std::string& ip, const std::string& port) {
  return {ip, port};
}

}  // namespace framechat
