/*
 * Checks the queue of frames waiting for a socket and the encoders that fill it. Push adds a
 * shared frame, Gather lends out the unsent bytes without removing them, and Consume reports how
 * many were written. Between Gather and Consume the lent bytes must stay put, so a newer name list
 * replaces an older one only if no byte of that one is written or lent out. The encoder tests read
 * their output back through FrameParser, so that both ends agree on the place of each field.
 */
#include "transport/output_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "transport/frame_parser.h"

namespace framechat {
namespace {

// Fills the frame directly instead of encoding it, so the tests can count in bytes of short texts
// without a header.
SharedFrame Frame(const std::string& bytes, bool nameList = false) {
  auto f = std::make_shared<OutgoingFrame>();
  f->bytes = bytes;
  f->nameList = nameList;
  return f;
}

// Everything Gather hands out, joined, without consuming it.
std::string Waiting(OutputQueue& q) {
  iovec v[64];
  int n = q.Gather(v, 64);
  std::string out;
  for (int i = 0; i < n; ++i) out.append(static_cast<char*>(v[i].iov_base), v[i].iov_len);
  // Ends the loan as a write that took nothing would. Without it the queue would still treat its
  // frames as held by a writer, and a later list could not replace one of them.
  q.Consume(0);
  return out;
}

TEST(OutputQueue, FramesLeaveInTheOrderQueuedAcrossPartialWrites) {
  OutputQueue q;
  q.Push(Frame("aaa"));
  q.Push(Frame("bb"));
  q.Push(Frame("c"));
  EXPECT_EQ(q.bytes(), 6u);
  iovec v[2];
  ASSERT_EQ(q.Gather(v, 2), 2);  // at most as many vectors as asked for
  q.Consume(4);                  // all of "aaa" and one byte of "bb"
  EXPECT_EQ(q.bytes(), 2u);
  // The next Gather must start inside "bb", after the byte already written.
  EXPECT_EQ(Waiting(q), "bc");
  q.Consume(2);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(OutputQueue, ASharedFrameIsHeldNotCopied) {
  SharedFrame shared = Frame(std::string(1000, 'x'));
  OutputQueue a, b;
  a.Push(shared);
  b.Push(shared);
  iovec va[1], vb[1];
  a.Gather(va, 1);
  b.Gather(vb, 1);
  EXPECT_EQ(va[0].iov_base, vb[0].iov_base);
  // The three owners are the local variable and the two queues; gathering adds none.
  EXPECT_EQ(shared.use_count(), 3);
}

struct CoalesceCase {
  const char* name;
  std::vector<std::pair<std::string, bool>> pushes;  // bytes, is a name list
  std::size_t writtenBeforeLast;                     // bytes written before the last push
  std::string expected;                              // what is still to go out after it
};

// Empty: it only carries the parameter to the test.
class NameListCoalescing : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(NameListCoalescing, OnlyTheLatestUnsentListGoesOutAndNothingMoves) {
  const CoalesceCase& c = GetParam();
  OutputQueue q;
  for (std::size_t i = 0; i + 1 < c.pushes.size(); ++i) q.Push(Frame(c.pushes[i].first, c.pushes[i].second));
  // At 0 nothing is gathered, so the older lists are still free to be dropped. At 1 the "L" of
  // "L1" is gone, and the "1" must still follow or the receiver would get a broken frame.
  if (c.writtenBeforeLast > 0) {
    iovec v[64];
    q.Gather(v, 64);
    q.Consume(c.writtenBeforeLast);
  }
  q.Push(Frame(c.pushes.back().first, c.pushes.back().second));
  EXPECT_EQ(Waiting(q), c.expected);
  // A dropped list must leave the byte count too: "L1", "chat" and "L2" add up to 8, and 6 remain.
  EXPECT_EQ(q.bytes(), c.expected.size());
}

// The newer list goes to the end and does not take the older one's place: "chatL2", not "L2chat".
// The names serve as test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameListCoalescing,
    ::testing::Values(
        CoalesceCase{"UnsentOlderListIsDropped", {{"L1", true}, {"chat", false}, {"L2", true}}, 0,
                     "chatL2"},
        CoalesceCase{"ListBeingWrittenStays", {{"L1", true}, {"chat", false}, {"L2", true}}, 1,
                     "1chatL2"},
        CoalesceCase{"OtherFramesAreNeverDropped", {{"a", false}, {"b", false}, {"c", false}}, 0,
                     "abc"},
        CoalesceCase{"AChatDoesNotReplaceAList", {{"L1", true}, {"chat", false}}, 0, "L1chat"},
        CoalesceCase{"AFullyWrittenListIsGone", {{"L1", true}, {"L2", true}}, 2, "L2"},
        CoalesceCase{"ManyListsLeaveOne", {{"x", false}, {"L1", true}, {"L2", true}, {"L3", true}}, 0,
                     "xL3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputQueue, AListGatheredButNotYetWrittenIsNotDropped) {
  OutputQueue q;
  q.Push(Frame("L1", true));
  iovec v[4];
  q.Gather(v, 4);          // a writer holds it now
  q.Push(Frame("L2", true));  // must not pull the bytes from under the writer
  // Reads through the vector gathered before the push, as a writer would.
  EXPECT_EQ(std::string(static_cast<char*>(v[0].iov_base), v[0].iov_len), "L1");
  q.Consume(2);
  EXPECT_EQ(Waiting(q), "L2");
}

TEST(OutputQueue, AListLeftAfterAWriteThatTookNothingMayBeReplacedAgain) {
  OutputQueue q;
  q.Push(Frame("L1", true));
  iovec v[4];
  q.Gather(v, 4);
  q.Consume(0);  // the socket was full
  q.Push(Frame("L2", true));
  // No byte of "L1" reached the socket and the loan is over, so dropping it loses nothing.
  EXPECT_EQ(Waiting(q), "L2");
}

TEST(EncodeFrame, HeaderThenBody) {
  SharedFrame f = EncodeFrame(
      {.fileName = "namelist.txt", .from = "server", .to = "client", .kind = "name"}, "abc", true);
  EXPECT_EQ(f->bytes, "namelist.txt|3|server|client|name\r\nabc");
  EXPECT_TRUE(f->nameList);
}

// Every field of a header is a string, so an encoder that puts one in another's place still
// compiles: encode four different texts and read each back from where a receiver looks.
TEST(EncodeFrame, EachNamedFieldLandsInItsOwnPlace) {
  struct Encoder {
    const char* name;
    std::function<std::string(const FrameFields&, std::string_view)> encode;
  };
  const std::vector<Encoder> encoders = {
      {"BuildFrame", BuildFrame},
      {"EncodeFrame", [](const FrameFields& fields,
                         std::string_view body) { return EncodeFrame(fields, body)->bytes; }},
      {"BuildHeaderLine",
       [](const FrameFields& fields, std::string_view body) {
         // This encoder gets only the body's size, so the body is added here to make a whole frame
         // like the others.
         return BuildHeaderLine(fields, static_cast<int64_t>(body.size())) + std::string(body);
       }},
  };
  for (const Encoder& e : encoders) {
    SCOPED_TRACE(e.name);
    const std::string bytes = e.encode(
        {.fileName = "file.txt", .from = "sender", .to = "receiver", .kind = "chat"}, "body");
    FrameParser parser;
    const FrameParser::Step step = parser.Feed(bytes);
    // Fatal on failure, because the fields below mean something only once a whole frame has been
    // read.
    ASSERT_EQ(parser.state(), FrameParser::State::kComplete);
    // All 37 bytes, 33 of header with its line end and 4 of body, belong to this one frame.
    EXPECT_EQ(step.consumed, bytes.size());
    EXPECT_EQ(step.body, "body");
    EXPECT_EQ(parser.header().fileName, "file.txt");
    EXPECT_EQ(parser.header().byteCount, 4);
    EXPECT_EQ(parser.header().from, "sender");
    EXPECT_EQ(parser.header().to, "receiver");
    EXPECT_EQ(parser.header().kind, "chat");
  }
}

}  // namespace
}  // namespace framechat
