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
  Lines lines;            // the body decoded, for kinds that read it
  std::string replyBody;  // the body of the reply, made from lines before StateLock is taken
  // The whole reply, for kinds whose reply depends on the lines alone: encoded before the lock
  // too, so that the lock is held only to decide and queue.
  SharedFrame reply;
};

}  // namespace framechat
