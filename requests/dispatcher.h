#pragma once

#include "state/request.h"
#include "state/server_state.h"
#include "transport/frame_header.h"

namespace framechat {

// A request handler: runs with StateLock held, on the requester's strand, or on a slow-work
// thread for kinds marked slow. Only those may release the lock around slow work that touches
// no shared state (MutexUnlock), and they hold it again before they return.
using RequestHandler = void (*)(ServerState& state, Request& request);

// The body of a request's reply, which depends on the request's lines alone, so it is made
// before StateLock is taken.
using ReplyBodyBuilder = std::string (*)(const Lines& lines);

// The whole reply frame, for kinds whose reply depends on the request's lines alone; made
// before StateLock is taken. May return null when the lines are not enough, and throws
// Error(kHeaderTooLong) when the frame's header would be too long: either way the handler then
// makes the frame itself, or refuses the request, as it would have.
using ReplyFrameBuilder = SharedFrame (*)(const Lines& lines, const std::string& replyBody);

// When a request may be handled, for kinds that wait for a turn.
using TurnFinder = Clock::time_point (*)(ServerState& state, Request& request);

struct RequestKind {
  const char* kind;
  RequestHandler handler;  // null: storing the file was the whole request
  bool readsBody;          // the handler reads the lines of its frame's body
  ReplyBodyBuilder replyBody;  // null: no reply carries the request's lines
  ReplyFrameBuilder replyFrame = nullptr;
  // Hashes a password or saves the accounts file: runs on the slow-work threads, never on a
  // network thread; the connection reads nothing more until it is answered.
  bool slow = false;
  TurnFinder turn = nullptr;  // null: handled at once
};

// The request kinds in the order they are tested.
extern const RequestKind kRequestKinds[7];

// The entry for the frame's kind (header field 4), or null for a kind that matches none or a
// header without field 4.
const RequestKind* FindRequestKind(const HeaderFields& fields);

// True for frames whose body is a request held in memory rather than a file to store.
bool IsRequestFrame(const HeaderFields& fields);

// Decodes the request's lines from body and makes its reply body and frame, for kinds that
// read their body: the request's own bytes decide the result, so this runs before the lock.
void PrepareRequest(const RequestKind* kind, Request& request, std::string_view body);

// Runs the handler of kind, the request's entry as FindRequestKind gave it before the lock; a
// kind that matches none is no error. Throws ListIndexError when the header has no field 4.
// The lock is released on every path by its owner, the caller's unit of work.
void DispatchRequest(ServerState& state, const RequestKind* kind, Request& request)
    REQUIRES(state.StateLock);

}  // namespace framechat
