// The completion stream: one chat request turned into newline-delimited JSON events (think,
// delta, fallback, error, done), trying the candidate models in order, written to a streamed
// reply as the model's text arrives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/aiconfig.h"
#include "core/reply.h"

namespace quor {

struct AppState;

// A model with a copy of the service that serves it.
struct Candidate {
  Service service;
  Model model;
};

// Answer text of a reply or chunk: the first of /choices/0/delta/content,
// /choices/0/message/content, /choices/0/text that exists decides; its value when a string.
std::optional<std::string> reply_text(const nlohmann::json& value);
// Reasoning text: /choices/0/delta/reasoning_content, then /choices/0/delta/reasoning.
std::optional<std::string> reasoning_text(const nlohmann::json& value);

// Runs the stream on the calling (connection) thread until it ends or the client goes away:
// for each candidate reads its key, runs curl against <baseUrl>/chat/completions with `body`
// plus "model", and writes the events to `sink`. A candidate that fails before any text went out
// is replaced by the next after a "fallback" line; the stream ends with one "done" or "error"
// line unless the client left, in which case curl is killed at once. `candidates` is not empty.
void stream_completion(AppState& state, BodySink& sink, std::vector<Candidate> candidates,
                       const nlohmann::json& body);

}  // namespace quor
