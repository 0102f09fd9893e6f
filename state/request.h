#pragma once

#include <string>

#include "transport/connection.h"
#include "transport/exchange_file.h"
#include "transport/frame_header.h"

namespace framechat {

// One request as its handler sees it: who sent it, its header, and its own body's lines.
struct Request {
  Connection& requester;
  const HeaderFields& fields;
  Lines lines;       // the body decoded, for kinds that read it
  std::string echo;  // the lines encoded again: the body of a reply that carries them back
};

}  // namespace framechat
