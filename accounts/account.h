#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace framechat {

class Connection;

// One user account. Plain data; the table owns the records, so a pointer to a record stays
// valid while the record is in the table.
struct Account {
  int32_t index = 0;
  std::string name;
  std::string pwd;   // an Argon2id hash string, or a legacy plain password from an old file
  std::string ip;    // peer address of the connection the account was last bound to
  std::string port;  // that connection's peer port, in decimal
  // The live connection that logged in as this account, or null. Only a login or a
  // registration on a connection sets it, and that connection's end clears it: an address and
  // port alone never make anyone this account.
  Connection* boundTo = nullptr;
};

// The accounts in file order, then in order of registration, with an index by name (names may
// repeat in an old file: the first in table order is the one a name stands for).
class AccountTable {
 public:
  AccountTable() = default;
  AccountTable(const AccountTable&) = delete;
  AccountTable& operator=(const AccountTable&) = delete;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Account& at(std::size_t i) { return *records_.at(i); }
  const Account& at(std::size_t i) const { return *records_.at(i); }

  Account& Append(Account record);
  // Takes a record back out (a registration whose save failed). Records after it keep their
  // places and indexes.
  void Remove(const Account& account);

  // Puts a record back at position (a removal whose save failed), bound to no connection.
  Account& Insert(std::size_t position, Account record);

  // The first account with that name, or null.
  Account* FirstNamed(const std::string& name) const;
  // Every account with that name, in table order.
  const std::vector<Account*>& AllNamed(const std::string& name) const;

  // Binds account to connection, which then speaks for it; an earlier binding of the account
  // elsewhere ends.
  void Bind(Account& account, Connection& connection);
  // The first account bound to connection, or null.
  const Account* BoundTo(const Connection& connection) const;
  // Ends every binding to connection (it has closed).
  void UnbindConnection(const Connection& connection);

 private:
  std::vector<std::unique_ptr<Account>> records_;
  std::unordered_map<std::string, std::vector<Account*>> byName_;
  std::unordered_map<const Connection*, std::vector<Account*>> byConnection_;
};

}  // namespace framechat
