// Small text readers shared by the managed TeX Live: trimming, numbers as
// tlmgr prints them, and the package-name rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace quor {

// Without ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim_ascii(std::string_view text);

bool iequals_ascii(std::string_view a, std::string_view b);

// An unsigned decimal number: one leading "+" allowed, digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text);
std::optional<uint32_t> parse_unsigned32(std::string_view text);

// The package-name rule: 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not beginning
// with "-". Every name handed to tlmgr or joined to a path passes it first.
bool valid_package_name(std::string_view name);

// A path a package lists that may be joined to its tree, in its one spelling: relative, not
// empty, components joined by single slashes, none of them empty, "." or "..", no NUL and no
// slash at either end. So one file of a tree is named by one path only, and paths that name the
// same file compare equal.
bool canonical_relative_path(std::string_view path);

// The one spelling of a path that earlier versions wrote into a package record in another:
// empty and "." components dropped (so "a//b", "./a/b", "/a/b" and "a/b/" all read "a/b"). None
// for a path that names no file of the tree that way: empty, holding NUL or a ".." component.
std::optional<std::string> canonical_relative_form(std::string_view path);

}  // namespace quor
