// The writing assistant's prompts: an edit or fix request turned into a system message, a user
// message and a temperature. No I/O, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bodies.h"
#include "core/fail.h"

namespace quor {

// The main document's class and its packages in order of first appearance, without repeats.
struct PreambleSummary {
  std::optional<std::string> class_name;
  std::vector<std::string> packages;
};

// What goes to start_completion.
struct AssistMessages {
  std::vector<Message> messages;  // system, then user
  double temperature = 0.3;
};

extern const std::string_view kEditSystemPrompt;
extern const std::string_view kFixSystemPrompt;

// "File: …", "Engine: …", the class line when known, "Loaded packages: …" and an empty line.
std::string context_header(std::string_view file, const PreambleSummary& summary,
                           std::string_view engine);

// The two messages and the temperature of `request`. Fails "ai.tooLarge" (max 60000) for a
// target over 60000 characters and "ai.badRequest" for an unknown kind or a request missing what
// its kind needs. `last_good` (fix only) is the file as of the last successful compile.
Result<AssistMessages> build_assist_messages(const AssistIn& request,
                                             const PreambleSummary& summary,
                                             std::string_view engine,
                                             const std::optional<std::string>& last_good);

}  // namespace quor
