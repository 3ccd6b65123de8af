/*
 * Answers the health and about requests with JSON. Both handlers start from running_facts, so the
 * shared fields cannot drift apart; about then adds constants fixed at build time and the result
 * of a TeX Live lookup. The lookup may fail without failing the reply.
 */
#include "service/about.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "core/toolenv.h"
#include "service/server.h"
#include "texlive/root.h"

namespace quor {

namespace {

constexpr const char* kBuildNumber = "4339100";
constexpr const char* kBuildDate = "2026-11-06";
constexpr const char* kOs = "linux";

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
#error "unknown build architecture"
#endif

// The facts health and about share.
json running_facts(AppState& state) {
  json facts = json::object();
  // Read anew for each request, so a changed tool environment shows in the next reply.
  facts["bundledTex"] = current_tool_env()->managed;
  facts["engine"] = state.compiler;
  facts["home"] = current_library(state).string();
  return facts;
}

}  // namespace

Reply handle_health(AppState& state, Request&) {
  json body = running_facts(state);
  body["ok"] = true;
  return json_reply(200, dump_json(body));
}

Reply handle_about(AppState& state, Request&) {
  json body = running_facts(state);
  body["arch"] = kArch;
  body["build"] = kBuildNumber;
  body["buildDate"] = kBuildDate;
  body["os"] = kOs;
  body["version"] = QUOR_VERSION;
  // Set before the lookup, so both keys are present even when it finds nothing or throws.
  body["texRoot"] = nullptr;
  body["texVersion"] = nullptr;
  try {
    TexLiveFacts known = known_texlive_facts(false);
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
    if (known.root) body["texRoot"] = lossy_utf8(known.root->string());
    if (known.version) body["texVersion"] = *known.version;
  } catch (const std::exception&) {
    // Both stay null: the reply is complete without them.
  }
  return json_reply(200, dump_json(body));
}

}  // namespace quor
