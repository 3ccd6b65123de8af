// The menu route: the web UI describes the native menu bar as one flat list of MenuEntry records
// (core/hooks.h); the service checks it and hands it to the desktop shell's SetMenuHook.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/hooks.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

// The largest description the route accepts.
inline constexpr size_t kMaxMenuEntries = 200;

// Whether `role` names one of the 15 system items of a "native" entry (exact, case-sensitive):
// about, hide, hideOthers, showAll, services, minimize, zoom, fullscreen, cut, copy, paste,
// selectAll, undo, redo, quit.
bool is_menu_role(std::string_view role);

// Whether `id` is 1 to 64 characters, each an ASCII letter, an ASCII digit or ".".
bool is_menu_id(std::string_view id);

// "shell.menuInvalid" "菜单第 {index} 项不对：{why}" with the params "index" (number) and "why".
Fail menu_invalid(uint64_t index, std::string_view why);

// The refusal of a "native" entry at `index` (counted from 1) whose role is unknown.
Fail unknown_menu_role(uint64_t index);

// The checks of a description, in order: at most 200 entries, a non-empty list beginning with a
// "menu", and per entry a known kind, a label of 1 to 80 characters that is not all white
// space, and for "item" and "native" a valid id (a known role for "native"). None when the list
// passes; "sep" entries are never looked at beyond their kind.
std::optional<Fail> check_menu(const std::vector<MenuEntry>& entries);

// PUT /api/shell/menu, body a JSON array of MenuEntry: the body is read first (a malformed one
// gets the common JSON-body rejection); without a SetMenuHook 204 at once; a description that
// fails check_menu 400 "shell.menuInvalid"; otherwise the hook's answer: 204 with an empty body,
// or its Fail with 500.
Reply handle_shell_menu(AppState& state, Request& request);

}  // namespace quor
