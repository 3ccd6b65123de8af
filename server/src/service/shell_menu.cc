/*
 * Checks a menu description that arrives as a JSON array and passes it to the state's menu setter.
 * The handler parses the body, then runs check_menu, which uses the label, id and role tests and
 * turns the first problem into a menu_invalid answer. The list is moved to the setter after it has
 * passed, so a refused description leaves the current menu as it was.
 */
#include "service/shell_menu.h"

#include <array>
#include <string>
#include <utility>

#include "core/bodies.h"
#include "core/paths.h"

namespace quor {

namespace {

constexpr size_t kMaxLabelChars = 80;
constexpr size_t kMaxIdChars = 64;

constexpr std::array<std::string_view, 15> kMenuRoles = {
    "about", "hide", "hideOthers", "showAll",   "services", "minimize", "zoom", "fullscreen",
    "cut",   "copy", "paste",      "selectAll", "undo",     "redo",     "quit"};

// Length is counted in decoded characters, not bytes: 80 Chinese characters take 240 bytes in
// UTF-8 and still pass.
bool label_ok(std::string_view label) {
  if (trim_white_space(label).empty()) return false;
  return decode_utf8(label).size() <= kMaxLabelChars;
}

}  // namespace

bool is_menu_role(std::string_view role) {
  for (std::string_view known : kMenuRoles) {
    if (role == known) return true;
  }
  return false;
}

bool is_menu_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}

Fail menu_invalid(uint64_t index, std::string_view why) {
  Fail f = new_fail("shell.menuInvalid",
                    "菜单第 " + std::to_string(index) + " 项不对：" + std::string(why));
  f = add_number_param(std::move(f), "index", index);
  return add_param(std::move(f), "why", std::string(why));
}

Fail unknown_menu_role(uint64_t index) { return menu_invalid(index, "不认得的系统菜单项"); }

std::optional<Fail> check_menu(const std::vector<MenuEntry>& entries) {
  // Tested before the loop, so an oversized list costs no per-entry work; the index reported is
  // 201, the first entry over the limit.
  if (entries.size() > kMaxMenuEntries) return menu_invalid(kMaxMenuEntries + 1, "项数太多");
  // An empty list is accepted, and this return must stay ahead of front(), which needs an element.
  if (entries.empty()) return std::nullopt;
  if (entries.front().kind != "menu") return menu_invalid(1, "第一项要是 menu");
  for (size_t i = 0; i < entries.size(); ++i) {
    const MenuEntry& entry = entries[i];
    uint64_t index = i + 1;
    if (entry.kind == "sep") continue;
    if (entry.kind != "menu" && entry.kind != "item" && entry.kind != "native") {
      return menu_invalid(index, "kind 只能是 menu / item / native / sep");
    }
    if (!label_ok(entry.label)) return menu_invalid(index, "label 为空或太长");
    // A "menu" entry is done after its label; whatever id it carries goes unchecked.
    if (entry.kind == "menu") continue;
    if (!is_menu_id(entry.id)) return menu_invalid(index, "id 只能用字母、数字和点");
    if (entry.kind == "native" && !is_menu_role(entry.id)) return unknown_menu_role(index);
  }
  return std::nullopt;
}

Reply handle_shell_menu(AppState& state, Request& request) {
  BodyResult<std::vector<MenuEntry>> body = parse_body<std::vector<MenuEntry>>(request);
  if (!body) return std::move(body.rejection);
  if (!state.menu_setter) return Reply{204, {}, {}, {}};
  if (std::optional<Fail> refused = check_menu(*body.value)) {
    return respond_error(std::move(*refused), 400);
  }
  // The body may be moved from here because check_menu has finished with it.
  Status set = state.menu_setter->set_menu(std::move(*body.value));
  if (!set) return respond_error(std::move(set.fail()), 500);
  return Reply{204, {}, {}, {}};
}

}  // namespace quor
