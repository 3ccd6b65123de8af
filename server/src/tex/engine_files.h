// Removing the files of an extra engine and running updmap-user, shared by the engine install
// (its rollback, its kanji maps) and the engine uninstall.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tex/engines.h"

namespace quor {

// Deletes what `manifest` names: each name of `bins` in the engine's binary folder, then each
// path of `runfiles` and `formats` with the folders of TEXMFHOME and TEXMFVAR this leaves empty
// (never those two themselves). Only a plain file name is taken from `bins`, and only a path
// inside TEXMFHOME or TEXMFVAR from the other lists, opened beneath its tree so that a ".." or a
// link leading out is never followed: anything else is left alone and returned, in manifest
// order, for the caller to report. Every other failure only shortens the work.
std::vector<std::string> remove_engine_files(const BuiltinTex& builtin, const Manifest& manifest);

// Runs `updmap` (the updmap-user found by the caller) with `args` in the tool environment until
// `deadline`. "engines.installFailed" when it cannot be started ("无法运行 updmap-user：{}") or
// does not succeed ("updmap-user {args} 失败：{last 10 output lines}").
std::optional<EngineError> run_updmap(const std::filesystem::path& updmap,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::vector<std::string>& args);

// Switches the kanji font maps on ("--enable KanjiMap=<map>") or off ("--disable <map>") through
// the updmap-user of the tool search path, each with --nomkmap. When switching on and kpsewhich
// is there but finds no HaranoAjiMincho-Regular.otf, sets jaEmbed to noEmbed. Then regenerates
// the maps once. The first failure ends it; "engines.installFailed" "找不到 updmap-user" when the
// program is not found.
std::optional<EngineError> set_kanji_maps(const std::vector<std::string>& maps, bool enable,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace quor
