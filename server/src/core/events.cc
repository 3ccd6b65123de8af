#include "core/events.h"

#include "core/app_state.h"
#include "core/fail.h"

namespace quor {

void send_event_text(EventChannel& channel, std::string text) {
  auto message = std::make_shared<const std::string>(std::move(text));
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    // The replaced message is released after the lock, so no reader waits on its destruction.
    message.swap(channel.ring[channel.sent % EventChannel::kSlots]);
    ++channel.sent;
  }
  channel.sent_or_closed.notify_all();
}

EventCursor subscribe_events(EventChannel& channel) {
  std::lock_guard<std::mutex> lock(channel.mutex);
  return EventCursor{channel.sent};
}

EventRead next_event(EventChannel& channel, EventCursor& cursor, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  channel.sent_or_closed.wait_for(lock, wait,
                                  [&] { return channel.sent > cursor.next || channel.closed; });
  if (channel.sent > cursor.next) {
    if (channel.sent - cursor.next > EventChannel::kSlots) {
      cursor.next = channel.sent - EventChannel::kSlots;
    }
    EventRead read;
    read.text = channel.ring[cursor.next % EventChannel::kSlots];
    ++cursor.next;
    return read;
  }
  EventRead read;
  read.closed = channel.closed;
  return read;
}

void close_events(EventChannel& channel) {
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    channel.closed = true;
  }
  channel.sent_or_closed.notify_all();
}

void emit_event(AppState& state, std::string_view project_id, json event) {
  if (!event.is_object()) event = json::object();
  event["projectId"] = std::string(project_id);
  send_event_text(state.events, dump_json(event));
}

Reply handle_events(AppState& state, Request&) {
  Reply reply;
  reply.headers.emplace_back("content-type", "text/event-stream");
  reply.headers.emplace_back("cache-control", "no-cache");
  // Subscribing here, before the headers go out, so that nothing sent after the request
  // arrived is missed.
  EventCursor cursor = subscribe_events(state.events);
  reply.stream = [&state, cursor](BodySink& sink) mutable {
    // An idle stream writes nothing, so a departed client shows only when its socket is
    // looked at; a quarter second bounds how long its connection lingers.
    constexpr std::chrono::milliseconds kLook{250};
    while (true) {
      EventRead read = next_event(state.events, cursor, kLook);
      if (read.text) {
        std::string frame;
        frame.reserve(read.text->size() + 8);
        frame += "data: ";
        frame += *read.text;
        frame += "\n\n";
        if (!sink.write(frame)) return;
      } else if (read.closed || sink.client_gone()) {
        return;
      }
    }
  };
  return reply;
}

}  // namespace quor
