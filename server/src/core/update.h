// The service's record of application updates, held in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quor {

// JSON "idle", "checking", "latest", "available", "downloading", "ready", "failed".
enum class UpdatePhase : uint8_t { idle, checking, latest, available, downloading, ready, failed };

// A release that a check found.
struct Release {
  std::string version;               // without leading "v"
  std::optional<std::string> notes;  // none when blank
  std::optional<std::string> date;   // the manifest's pub_date as written
};

// Phase idle with nothing known is the state of every start.
struct UpdateState {
  UpdatePhase phase = UpdatePhase::idle;
  std::optional<Release> release;    // what the last successful check found
  uint64_t received = 0;             // bytes of the current or last download
  std::optional<uint64_t> total;     // package size when the host knows it
  std::optional<uint64_t> checked_at;  // Unix seconds of the last successful check
  std::optional<nlohmann::json> error;  // the stored failure {"code","message","params"}
};

}  // namespace quor
