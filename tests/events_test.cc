/*
 * Checks event delivery at two levels: the in-memory channel, read through cursors, and the
 * /api/events stream, read through a raw socket. Messages enter by send_event_text or emit_event,
 * land in a ring of 256, and each reader takes them at its own pace from the point where it
 * subscribed, so a test has to subscribe or connect before it emits. The stream tests wrap the
 * real handler and count each stream function that returns, which shows that the server has let go
 * of a connection.
 */
#include "core/events.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "http_test_util.h"

namespace quor {
namespace {

using nlohmann::json;
using quor_test::eventually;
using quor_test::RawSocket;
using quor_test::TestServer;
using namespace std::chrono_literals;

// Empties what is waiting for this cursor. With a zero timeout next_event gives a null text
// instead of waiting, and that ends the loop; a closed channel ends it too.
std::vector<std::string> drain(EventChannel& channel, EventCursor& cursor) {
  std::vector<std::string> out;
  while (true) {
    EventRead read = next_event(channel, cursor, 0ms);
    if (!read.text) return out;
    out.push_back(*read.text);
  }
}

TEST(EventChannel, ReadersSeeOnlyLaterMessagesAndSkipWhatWasOverwritten) {
  EventChannel channel;
  send_event_text(channel, "early");
  EventCursor slow = subscribe_events(channel);
  // 300 messages pass through 256 slots before `slow` reads at all, so 300 - 256 = 44 are gone.
  // "early" came before the subscription and does not count.
  for (int i = 0; i < 300; ++i) send_event_text(channel, std::to_string(i));
  EventCursor late = subscribe_events(channel);

  std::vector<std::string> got = drain(channel, slow);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "44");  // 0 to 43 are lost, without notice
  EXPECT_EQ(got.back(), "299");
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(44 + i));

  EXPECT_TRUE(drain(channel, late).empty());
  send_event_text(channel, "next");
  EXPECT_EQ(drain(channel, late), std::vector<std::string>{"next"});
  EXPECT_EQ(drain(channel, slow), std::vector<std::string>{"next"});

  close_events(channel);
  // The channel is already closed, so the null text comes with `closed` set; the 10 s is only an
  // upper bound on the wait.
  EventRead after_close = next_event(channel, late, 10s);
  EXPECT_EQ(after_close.text, nullptr);
  EXPECT_TRUE(after_close.closed);
}

TEST(EventChannel, EmitStampsTheProjectAndSortsKeys) {
  AppState state;
  EventCursor cursor = subscribe_events(state.events);
  emit_event(state, "p", json{{"type", "job.started"}, {"jobId", "j1"}});
  // The project argument wins over a projectId in the payload: "other" comes out as "p2".
  emit_event(state, "p2", json{{"type", "job.end"}, {"projectId", "other"}, {"ok", true}});
  // A null payload counts as an empty object, so the message holds the project alone.
  emit_event(state, "p3", json());
  emit_event(state, "中", json{{"type", "tex.stale"}, {"note", "公式"}});
  EXPECT_EQ(drain(state.events, cursor),
            (std::vector<std::string>{
                R"({"jobId":"j1","projectId":"p","type":"job.started"})",
                R"({"ok":true,"projectId":"p2","type":"job.end"})",
                R"({"projectId":"p3"})",
                R"({"note":"公式","projectId":"中","type":"tex.stale"})",
            }));
}

// Decodes the chunked body that follows the response head in `raw`; stops at an incomplete
// chunk.
std::string dechunk(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string out;
  while (true) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    // The size is in hex. For "5\r\nhello\r\n" from 0, eol is 1, the data starts at 3, and the
    // next size line at 1 + 2 + 5 + 2 = 10.
    size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0 || eol + 2 + size > raw.size()) return out;
    out += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
}

struct EventsServer {
  // Declared before `server` so that it is destroyed after it: streams still ending while the
  // server shuts down add to this counter.
  std::atomic<int> streams_ended{0};
  TestServer server{{
      {"GET", "/api/events",
       [this](AppState& state, Request& request) {
         Reply reply = handle_events(state, request);
         reply.stream = [this, inner = std::move(reply.stream)](BodySink& sink) {
           inner(sink);
           ++streams_ended;
         };
         return reply;
       }},
  }};

  // A client whose subscription exists once this returns: the head comes after it.
  std::unique_ptr<RawSocket> connect(int receive_buffer = 0, const std::string& version = "1.1") {
    auto raw = std::make_unique<RawSocket>(server.port(), receive_buffer);
    raw->send("GET /api/events HTTP/" + version + "\r\nHost: " + server.host() +
              "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
    // Holds the head of the latest connection only; a second connect replaces the first one's.
    head = raw->read_until("\r\n\r\n");
    return raw;
  }
  std::string head;
};

TEST(EventStream, ClientsReceiveEveryLaterEventInOrderAndNothingElse) {
  EventsServer events;
  AppState& state = *events.server.state;
  emit_event(state, "p", json{{"type", "before"}});
  auto first = events.connect();
  auto second = events.connect();
  EXPECT_EQ(events.head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(events.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(events.head.find("cache-control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(events.head.find("Content-Encoding"), std::string::npos);

  // Idle: not a byte, no keep-alive comment.
  EXPECT_EQ(first->read_some(1500ms), "");

  for (int i = 0; i < 5; ++i) emit_event(state, "p", json{{"type", "job.log"}, {"n", i}});
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    expected += "data: {\"n\":" + std::to_string(i) + ",\"projectId\":\"p\",\"type\":\"job.log\"}\n\n";
  }
  for (auto* client : {first.get(), second.get()}) {
    // connect() has already consumed the real head, so a dummy one is put in front for dechunk.
    // Reading on to the next CRLF completes the last chunk, which dechunk would otherwise drop.
    std::string raw = "x\r\n\r\n" + client->read_until("\"n\":4,");
    raw += client->read_until("\r\n");  // the end of that chunk
    EXPECT_EQ(dechunk(raw), expected);
  }
  first.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return events.streams_ended.load() == 2; }));
}

TEST(EventStream, OlderClientsGetThePlainStream) {
  // An HTTP/1.0 client knows no chunked coding: the events come as they are, and the end of the
  // stream is the end of the connection.
  EventsServer events;
  AppState& state = *events.server.state;
  auto old = events.connect(0, "1.0");
  EXPECT_EQ(events.head.find("Transfer-Encoding"), std::string::npos) << events.head;
  EXPECT_NE(events.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(events.head.find("Connection: close\r\n"), std::string::npos) << events.head;
  EXPECT_EQ(events.head.find("Content-Length"), std::string::npos) << events.head;
  for (int i = 0; i < 2; ++i) emit_event(state, "p", json{{"type", "job.log"}, {"n", i}});
  EXPECT_EQ(old->read_until("\"n\":1,\"projectId\":\"p\",\"type\":\"job.log\"}\n\n"),
            "data: {\"n\":0,\"projectId\":\"p\",\"type\":\"job.log\"}\n\n"
            "data: {\"n\":1,\"projectId\":\"p\",\"type\":\"job.log\"}\n\n");
  old.reset();
  EXPECT_TRUE(eventually([&] { return events.streams_ended.load() == 1; }));
}

TEST(EventStream, SlowReaderSkipsAheadWithoutHoldingUpTheEmitter) {
  EventsServer events;
  AppState& state = *events.server.state;
  auto slow = events.connect(4096);
  // Far more than the socket buffers hold: the stream's writes stall while emitting goes on.
  const std::string filler(4000, 'f');
  constexpr int kCount = 4000;
  // About 16 MB of text in all, against a ring of 256 messages, or roughly 1 MB, and a small
  // receive buffer.
  for (int i = 0; i < kCount; ++i) emit_event(state, "p", json{{"n", i}, {"pad", filler}});

  std::string raw = "x\r\n\r\n" + slow->read_until("\"n\":" + std::to_string(kCount - 1) + ",");
  raw += slow->read_until("\r\n");
  std::string body = dechunk(raw);
  std::vector<int> seen;
  // The padding is only the letter f, so "data: " can match nothing but the start of an event.
  for (size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
    size_t end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    seen.push_back(json::parse(body.substr(at + 6, end - at - 6))["n"].get<int>());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kCount - 1);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.size(), static_cast<size_t>(kCount));  // the overwritten ones were skipped
  // After the skip the reader gets the whole ring: the last 256 arrive without a gap.
  ASSERT_GE(seen.size(), 256u);
  // The first of these must be 4000 - 256 = 3744 and the last 3999.
  for (size_t i = seen.size() - 256; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], kCount - 256 + static_cast<int>(i - (seen.size() - 256)));
  }
  slow.reset();
  EXPECT_TRUE(eventually([&] { return events.streams_ended.load() == 1; }));
}

TEST(EventStream, DepartedClientFreesItsIdleConnection) {
  EventsServer events;
  auto client = events.connect();
  EXPECT_EQ(events.streams_ended.load(), 0);
  // Nothing is emitted after this, so the server has to notice the closed socket without a failed
  // write to tell it.
  client.reset();
  EXPECT_TRUE(eventually([&] { return events.streams_ended.load() == 1; }));
}

TEST(EventStream, StoppingTheServerEndsOpenStreams) {
  auto events = std::make_unique<EventsServer>();
  auto client = events->connect();
  events.reset();  // waits for every connection to end, the open stream included
  std::string rest = client->read_to_end();
  EXPECT_TRUE(rest.empty() || rest == "0\r\n\r\n") << rest;
  char byte;
  // recv gives 0 only at an orderly close; on a connection still open and empty, MSG_DONTWAIT
  // would make it return -1 at once.
  EXPECT_EQ(::recv(client->fd, &byte, 1, MSG_DONTWAIT), 0);  // closed by the server
}

}  // namespace
}  // namespace quor
