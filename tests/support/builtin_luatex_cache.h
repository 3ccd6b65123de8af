// luaotfload's font database and the caches of LaTeX's default fonts for the built-in TeX, made
// once for the build tree by a `quor build` of a small LuaLaTeX document with TEXMFCACHE naming
// the folder. A test whose subject is not that fill names the folder as TEXMFCACHE, and its
// compiles write their caches into their own trees; the fill itself is tested with a cold cache
// elsewhere.
#pragma once

#include <filesystem>

namespace quor_test {

std::filesystem::path filled_builtin_luatex_cache();

}  // namespace quor_test
