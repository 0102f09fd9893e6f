#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/event_log.h"
#include "transport/connection.h"

// The events of logins, registrations, uploads and the notice.
namespace framechat {

// Names are quoted and cut by LogQuoted (base/event_log.h).
namespace events {

// A login that moves name from the connection at previous to connection.
std::string LoginTakeover(const Connection& connection, std::string_view name,
                          const Connection& previous);
std::string Login(const Connection& connection, std::string_view name, bool accepted);
std::string Registration(const Connection& connection, std::string_view name, bool accepted);
std::string NoticeSent(std::size_t connections);

// An upload put in place; account is null when the connection is logged in as nobody.
std::string Upload(const Connection& connection, std::string_view fileName, uint64_t bytes,
                   const std::string* account);

}  // namespace events

}  // namespace framechat
