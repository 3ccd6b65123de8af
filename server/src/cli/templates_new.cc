// The commands "templates" (list the templates) and "new" (create a project from a template or
// as a blank Chinese document).
#include <fstream>
#include <sstream>
#include <variant>

#include "cli/args.h"
#include "cli/commands.h"
#include "core/paths.h"
#include "library/entry.h"
#include "library/library.h"
#include "templates/copy.h"
#include "templates/store.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Both commands take this same folder, so an id that "templates" lists from it is one that "new"
// can find.
fs::path user_template_dir(const CliContext& ctx) { return cli_library_dir(ctx) / ".templates"; }

// The path joined to the working folder when relative, not resolved through links.
fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // The error case hands back the path as typed: the result only serves to show the target in
  // messages.
  return ec ? path : absolute;
}

// The title of a blank project: the target's last component when it is a plain name.
std::string blank_title(const std::string& target) {
  std::string_view last = last_path_component(target);
  // These names say nothing about the project ("new ." gives "."), so the title falls back to a
  // fixed word.
  if (last.empty() || last == "." || last == "..") return "untitled";
  return lossy_utf8(last);
}

}  // namespace

CliResult cli_templates(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("templates", args, {}, {}, 0);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  std::vector<std::string> lines;
  for (const TemplateInfo& info : list_templates(user_template_dir(ctx))) {
    std::string id = info.id;
    // The prefix is dropped for display and cli_new puts it back: "builtin:article-zh" is listed
    // as "article-zh", which is what --template accepts.
    if (id.rfind("builtin:", 0) == 0) id = id.substr(8);
    lines.push_back(id + "：" + info.name + "（" + (info.builtin ? "预置" : "我的模板") + "，入口 " +
                    info.entry + "）");
  }
  CliOutput o;
  set_output_bool(o, "ok", true);
  set_output_list(o, "templates", lines);
  return CliSuccess{std::move(o), 0};
}

// Refuses an unusable target before anything is written, fills it from a template or with a blank
// main.tex, then looks for the entry file in the result and makes sure it names its engine. Exit 2
// means the request has to change, exit 3 that carrying it out failed.
CliResult cli_new(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("new", args, {"template"}, {}, 1);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  if (p.positionals.empty()) {
    return cli_error("cli.missingArg", "没说新项目放在哪个目录",
                     ctx.program + " new ./paper 或 " + ctx.program + " new ./paper --template article-zh",
                     2);
  }
  const std::string& target_text = p.positionals[0];
  // An empty target would name the working folder, which a template copy replaces whole.
  if (target_text.empty()) {
    return cli_error("cli.missingArg", "没说新项目放在哪个目录",
                     ctx.program + " new ./paper 或 " + ctx.program + " new ./paper --template article-zh",
                     2);
  }
  fs::path target(target_text);
  std::string shown = lossy_utf8(absolute_path(target).string());
  std::error_code ec;
  if (fs::exists(target, ec)) {
    // A missing target and an empty folder both pass. Listing a plain file sets `ec`, so it gets
    // the same refusal as a folder with something in it.
    fs::directory_iterator listing(target, ec);
    if (ec || listing != fs::directory_iterator()) {
      return cli_error("new.notEmpty", shown + " 已经存在且不是空目录，不会往里写", "换一个新目录名", 2);
    }
  }
  if (std::optional<std::string> wanted = p.value("template")) {
    fs::path store = user_template_dir(ctx);
    // The name is taken as a built-in one unless the store lists exactly that id. A user's
    // template therefore wins over a built-in one of the same short name, and a full "builtin:" id
    // works too.
    std::string id = "builtin:" + *wanted;
    for (const TemplateInfo& info : list_templates(store)) {
      if (info.id == *wanted) id = *wanted;
    }
    Status made = materialize_template(store, id, target);
    if (!made) {
      if (made.fail().code == "template.notFound") {
        return with_next(cli_error("template.notFound", "没有 " + *wanted + " 这个模板",
                                   std::nullopt, 2),
                         ctx.program + " templates");
      }
      return cli_error(made.fail().code, made.fail().message, std::nullopt, 3);
    }
  } else {
    fs::create_directories(target, ec);
    std::ofstream main;
    if (!ec) {
      main.open(target / "main.tex", std::ios::binary | std::ios::trunc);
      if (main) main << blank_document(blank_title(target_text));
      // A stream carries no error code, so its failure is put into `ec` and shares the report
      // below with a failed create_directories.
      if (!main) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      return cli_error("library.createDir", "建不了 " + shown + "：" + ec.message(), std::nullopt, 3);
    }
  }
  // canonical needs an existing path, so this can only come after the project is made.
  fs::path folder = fs::canonical(target, ec);
  if (ec) folder = target;
  std::optional<std::string> entry = detect_entry(folder);
  // What was copied stays in the target when this error is returned.
  if (!entry) return cli_error("build.noTex", "模板里没有 .tex 文件", std::nullopt, 3);
  {
    std::ifstream in(folder / *entry, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Lower case lets "% !TeX program = lualatex" match, so an engine already chosen is kept. An
    // entry that could not be opened leaves `in` failed and is not overwritten.
    if (in && ascii_lower(text.str()).find("!tex program") == std::string::npos) {
      // Opening truncates the file, which is why its whole text is read into `text` first.
      std::ofstream out(folder / *entry, std::ios::binary | std::ios::trunc);
      out << "% !TEX program = xelatex\n" << text.str();
    }
  }
  CliOutput o;
  set_output_bool(o, "ok", true);
  set_output_string(o, "project", lossy_utf8(folder.string()));
  set_output_string(o, "entry", *entry);
  set_output_list(o, "next",
                  {ctx.program + " build " + shell_quote(lossy_utf8(folder.string())) + " --install"});
  return CliSuccess{std::move(o), 0};
}

}  // namespace quor
