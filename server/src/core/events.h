// The event channel: background work publishes small JSON events, every subscriber (the event
// stream of the web UI, a build request waiting for its job) reads them in the order sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// A broadcast channel of texts over a fixed ring of slots. Sending never waits for a reader and
// memory stays bounded by the ring whatever the number of subscribers; a reader that falls more
// than a ring behind loses the overwritten messages and goes on with the oldest one kept.
struct EventChannel {
  static constexpr size_t kSlots = 256;

  std::mutex mutex;
  std::condition_variable sent_or_closed;
  std::vector<std::shared_ptr<const std::string>> ring =
      std::vector<std::shared_ptr<const std::string>>(kSlots);  // message n in ring[n % kSlots]
  uint64_t sent = 0;    // number of messages ever sent; only grows
  bool closed = false;  // set once at shutdown; readers then end

  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
};

// A subscriber's read position: the number of the next message it takes.
struct EventCursor {
  uint64_t next = 0;
};

// Publishes one text; wakes every waiting reader. Never blocks beyond the channel's short lock.
void send_event_text(EventChannel& channel, std::string text);

// A new subscriber that receives the messages sent from now on.
EventCursor subscribe_events(EventChannel& channel);

// What a reader got: a message, or none (`text` null) because the wait ran out or the channel
// closed.
struct EventRead {
  std::shared_ptr<const std::string> text;
  bool closed = false;
};

// Takes the cursor's next message, waiting up to `wait` for one. A cursor whose messages were
// overwritten first skips to the oldest message still held.
EventRead next_event(EventChannel& channel, EventCursor& cursor, std::chrono::milliseconds wait);

// Ends every subscription: readers get `closed` once they have taken what is left.
void close_events(EventChannel& channel);

// Stamps `event` with "projectId" (replacing one it has; null becomes an object), serialises it
// as compact JSON with sorted keys and publishes it on state.events. Never fails.
void emit_event(AppState& state, std::string_view project_id, nlohmann::json event);

// GET /api/events: a server-sent-events stream of every message published after the request
// arrived, one "data: <text>\n\n" per message and nothing else. Ends when the client goes away
// (noticed within a quarter second even while idle) or the channel closes.
Reply handle_events(AppState& state, Request& request);

}  // namespace quor
