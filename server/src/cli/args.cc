/*
 * Splits a command's arguments into options and positionals, and holds the help texts. The caller
 * tells parse_cli_args which options take a value, which are plain flags and how many positionals
 * are allowed; it gets back either the parsed arguments or an error with exit code 2, whose hint
 * for option errors comes from describe_options. Help takes a separate path: usage_text picks a
 * pattern, fill puts in the program name, and print_help writes the result to standard output.
 */
#include "cli/args.h"

#include <algorithm>
#include <cstdio>

namespace quor {

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Replaces every "{}" with the program name and copies the rest byte by byte, which keeps the
// UTF-8 text intact. compare stops at the end of the pattern, so a lone "{" in last place is
// copied too. There is no escape, so a help text cannot show a literal "{}".
std::string fill(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 2, "{}") == 0) {
      out += kProgram;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Shown for no command and for an unknown one. The exit codes listed here are a promise to
// scripts; the parser below returns 2 for wrong usage in line with it.
constexpr std::string_view kGeneral =
    "用法：{} <命令> [参数] [--json]\n"
    "\n"
    "  build [目录]           编译；加 --install 缺宏包自动装\n"
    "  install <宏包|文件>…   装宏包\n"
    "  doctor                 检查 TeX 环境\n"
    "  inspect [目录]         看入口和会用的引擎\n"
    "  mirror [probe|use]     看、测速、换下载源\n"
    "  templates              列出模板\n"
    "  new <目录>             新建项目\n"
    "  help [命令]            看某个命令的说明\n"
    "\n"
    "默认输出给人读的文本；加 --json 输出一个平铺的 JSON 对象（只有字符串、数字、布尔、字符串数组）。\n"
    "失败时有 error（一句话结论）、hint（怎么修）和 next（可以直接跑的命令）。\n"
    "退出码：0 成功，1 文档没编过，2 用法不对，3 环境问题（没有 TeX、装不了包、离线）。\n";

// The limits quoted here, such as 3 rounds and 120 seconds, are plain text and not taken from
// constants, so they must be changed by hand along with the behaviour.
constexpr std::string_view kBuild =
    "用法：{} build [目录或入口.tex] [选项]\n"
    "\n"
    "编译 LaTeX 项目。成功时 PDF 写在项目里、与入口同名（main.tex → main.pdf）。\n"
    "  --install         缺的宏包能查到就自动装上再重编（最多 3 轮）\n"
    "  --entry <文件>    指定入口（默认自动识别，main.tex 优先）\n"
    "  --engine <名>     auto、pdflatex、xelatex、lualatex、platex、uplatex，默认 auto\n"
    "  --out <文件>      PDF 写到别处\n"
    "  --no-pdf          只看能不能编过，不写 PDF\n"
    "  --timeout <秒>    单次编译超时，默认 120\n"
    "  --mirror <源>     这次装宏包用哪个下载源（预置 id 或地址），不改设置\n"
    "  --fresh           丢掉上次留下的中间产物，从头编\n"
    "\n"
    "中间产物按项目留在澄笺目录里，下次接着编，改动小时只跑一遍。\n"
    "失败时第一行是结论（缺什么宏包 / 哪行源码错了），后面是原始错误、缺的文件和下一步命令。\n"
    "编过了也会列出未定义的引用和文献、字体里没有的字、明显超出版心的地方。\n"
    "退出码：0 编过，1 没编过，2 用法不对，3 环境问题（含自动安装因离线、要管理员权限没成）。\n"
    "\n"
    "例：{} build ./paper --install\n";

constexpr std::string_view kInstall =
    "用法：{} install <宏包名或文件名>... [--mirror <源>]\n"
    "      {} install --engine <引擎> [--mirror <源>]\n"
    "\n"
    "装 TeX Live 宏包。可以直接给报错里缺的文件名，会先查它在哪个包里。\n"
    "TeX Live 装在系统目录、要管理员权限时不会弹框，直接失败并说明要用户跑的 sudo 命令。\n"
    "--engine 装 LuaTeX、pTeX 这类按需引擎（luatex、ptex……），只用于澄笺内置的 TeX。\n"
    "--mirror 这次用哪个下载源，不改设置。\n"
    "\n"
    "例：{} install bytefield.sty\n";

constexpr std::string_view kDoctor =
    "用法：{} doctor [--net] [--mirror <源>]\n"
    "\n"
    "检查环境：用哪个 TeX、缺哪些程序、装宏包要不要管理员权限、有没有 Ghostscript、用哪个下载源。\n"
    "加 --net 再测一下下载源连不连得上（要联网）。没有可用的 TeX 时退出码 3。\n";

constexpr std::string_view kInspect =
    "用法：{} inspect [目录] [--entry <文件>]\n"
    "\n"
    "不编译，只看：入口是哪个、会用哪个引擎及原因、有哪些 .tex 文件。\n";

constexpr std::string_view kMirror =
    "用法：{} mirror                     看当前下载源和所有可选的\n"
    "      {} mirror probe [--custom <地址>]   测速（要联网），快的在前\n"
    "      {} mirror use <id|地址|tlmgr>       换下载源，存进设置（和界面共用）\n"
    "      {} mirror use --fastest [--custom <地址>]   测速后换成最快的\n"
    "\n"
    "下载源用于补装宏包和引擎。预置的是 CTAN 官方调度和国内几家镜像；地址可以是 http(s) 网址，\n"
    "也可以是本机 tlnet 目录（离线安装源）；tlmgr 表示跟随 TeX Live 自己的设置。\n"
    "测速下载每个源 texlive.tlpdb 开头的 512 KB，按下载速度排，不只看延迟。\n"
    "\n"
    "例：{} mirror use --fastest\n";

constexpr std::string_view kTemplates =
    "用法：{} templates\n"
    "\n"
    "列出模板，每行「id：名称（来源，入口）」。id 给 {} new --template 用。\n";

constexpr std::string_view kNew =
    "用法：{} new <目录> [--template <id>]\n"
    "\n"
    "新建项目。目录要不存在或是空的；不给模板就建一个空白的中文文档。\n"
    "入口开头没写 % !TEX program 时会写上 xelatex（澄笺的模板多按 xelatex 写，日文模板自带 lualatex）。\n"
    "\n"
    "例：{} new ./paper --template article-zh\n";

}  // namespace

// The first occurrence wins: "--out a --out b" gives "a". An absent option and a flag without a
// value both give nullopt, so use has() to ask about flags.
std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  for (const auto& [option, value] : options) {
    if (option == name) return value;
  }
  return std::nullopt;
}

bool ParsedArgs::has(std::string_view name) const {
  for (const auto& option : options) {
    if (option.first == name) return true;
  }
  return false;
}

std::variant<ParsedArgs, CliError> parse_cli_args(std::string_view command,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string_view>& valued,
                                                  const std::vector<std::string_view>& flags,
                                                  size_t max_positionals) {
  ParsedArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a leading "--" makes an option; "-" and "-x" are positionals. A bare "--" is an option
    // with an empty name, not an end-of-options mark.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      parsed.positionals.push_back(arg);
      continue;
    }
    std::string rest = arg.substr(2);
    // Only the first "=" splits: "--mirror=a=b" gives the name "mirror" and the value "a=b".
    // Without "=", eq is npos and substr takes the whole rest as the name.
    size_t eq = rest.find('=');
    std::string name = rest.substr(0, eq);
    std::optional<std::string> inline_value;
    // "--out=" yields an empty string, which counts as a given value and does not consume the next
    // argument.
    if (eq != std::string::npos) inline_value = rest.substr(eq + 1);
    if (listed(valued, name)) {
      if (inline_value) {
        parsed.options.emplace_back(name, inline_value);
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even when it starts with "--", and the index
        // moves on so that it is not read again as a positional.
        parsed.options.emplace_back(name, args[++i]);
      } else {
        return cli_error("cli.missingValue", "--" + name + " 后面要跟一个值",
                         describe_options(command, valued, flags), 2);
      }
    } else if (listed(flags, name) && !inline_value) {
      parsed.options.emplace_back(name, std::nullopt);
    } else {
      // A known flag with a value, such as "--json=1", also ends here, because flags are accepted
      // only without one.
      return cli_error("cli.unknownFlag", std::string(command) + " 不认识选项 --" + name,
                       describe_options(command, valued, flags), 2);
    }
  }
  // Checked after the loop, so a bad option is reported first and the message can name all surplus
  // arguments: with a limit of 1, "a b c" reports "b c".
  if (parsed.positionals.size() > max_positionals) {
    std::string surplus;
    for (size_t i = max_positionals; i < parsed.positionals.size(); ++i) {
      if (i > max_positionals) surplus += " ";
      surplus += parsed.positionals[i];
    }
    return cli_error("cli.tooManyArgs", std::string(command) + " 多了参数：" + surplus,
                     "路径里有空格要加引号；用法见 " + std::string(kProgram) + " help " +
                         std::string(command),
                     2);
  }
  return parsed;
}

// Valued options come first, then flags, each group in the caller's order: "out" and "no-pdf"
// become "--out <值>  --no-pdf".
std::string describe_options(std::string_view command, const std::vector<std::string_view>& valued,
                             const std::vector<std::string_view>& flags) {
  std::vector<std::string> items;
  for (std::string_view name : valued) items.push_back("--" + std::string(name) + " <值>");
  for (std::string_view name : flags) items.push_back("--" + std::string(name));
  if (items.empty()) return std::string(command) + " 没有选项";
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += "  ";
    list += items[i];
  }
  return std::string(command) + " 能用的选项：" + list;
}

// An unknown word is not an error here; it falls through to the general text, as does a missing
// command.
std::string usage_text(std::optional<std::string_view> command) {
  std::string_view word = command.value_or("");
  if (word == "build") return fill(kBuild);
  if (word == "install") return fill(kInstall);
  if (word == "doctor") return fill(kDoctor);
  if (word == "inspect") return fill(kInspect);
  if (word == "mirror") return fill(kMirror);
  if (word == "templates") return fill(kTemplates);
  if (word == "new") return fill(kNew);
  return fill(kGeneral);
}

void print_help(std::optional<std::string_view> command) {
  std::string text = usage_text(command);
  // Written by length and not as a printf format, since the help for "new" contains a "%".
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quor
