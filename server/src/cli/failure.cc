#include "cli/failure.h"

#include <algorithm>
#include <limits>

#include "cli/output.h"
#include "compile/driver.h"
#include "tex/status.h"

namespace quor {

namespace {

std::optional<std::string_view> kind_text(IssueKind kind) {
  switch (kind) {
    case IssueKind::Scan:
      return "有参数没闭合（多半少了右花括号），错在参数开始的地方，不在 TeX 停下的地方";
    case IssueKind::Env:
      return "有环境没闭合或首尾名字不一致，消息里写着它从哪一行开始";
    case IssueKind::Output:
      return "报错行只是分页的位置，错在页眉页脚、页码或浮动体的设置里";
    case IssueKind::Package:
      return "宏包或文档类报的错，多半出在它的加载方式或用法（选项、加载顺序、参数）";
    case IssueKind::Aux:
      return "错在上一遍写下的辅助文件里，改源码里写进去的那段文字（标签、标题、图表标题或文献键），再删掉辅助文件重编";
    case IssueKind::End:
      return "停在 \\end{document} 只是因为最后一页在这里输出，原因在前面（多半是页码、页面样式、页眉页脚的设置）";
    case IssueKind::Driver:
      return "TeX 排完了，但转 PDF 时失败：多半缺字体文件或插图文件";
    default:
      return std::nullopt;
  }
}

}  // namespace

FailureAdvice summarize_failure(const CliContext& ctx, std::string_view target,
                                const BuildReport& r, uint64_t timeout) {
  std::string build = ctx.program + " build " + std::string(target);
  if (r.folder_removed) {
    return {"项目文件夹在编译过程中被删除了", "文件夹找回来（或放回原处）之后再编译", {}};
  }
  if (r.failure) {
    if (r.reason == "timeout") {
      return {*r.failure, "另一处编译一直占着这把锁；等它结束再编译，或放宽 --timeout", {build}};
    }
    return {*r.failure, std::nullopt, {build}};
  }
  if (r.aux_folders_full) {
    // The same build again would only stop at the same bound.
    return {aux_folders_full_message(),
            "章节文件夹太多：把 \\include 的章节放进少一些的文件夹；已建的文件夹留在输出目录里", {}};
  }
  if (r.reason == "memory") {
    return {"编译占用内存超过上限被终止", "多半是宏死循环；看日志 " + r.log, {}};
  }
  if (r.reason == "fileSize") {
    return {"编译输出的文件过大被终止", "多半是宏死循环往文件里写；看日志 " + r.log, {}};
  }
  if (r.fontMapMissing) {
    // The font the log misses, or the time XeTeX spent making a font it could not find, follows
    // from the map the compile went without: the source is not at fault.
    return {*r.fontMapMissing, r.fontMapAdvice, {build}};
  }
  if (r.reason == "timeout") {
    // Timeouts are bounded to a year, so five times one never wraps; saturate all the same.
    uint64_t larger = timeout > std::numeric_limits<uint64_t>::max() / 5
                          ? std::numeric_limits<uint64_t>::max()
                          : std::max<uint64_t>(600, 5 * timeout);
    return {"编译超过 " + std::to_string(timeout) + " 秒被终止",
            "多半是宏死循环，先看日志 " + r.log + "；文档确实大、要更久就放宽超时",
            {build + " --timeout " + std::to_string(larger)}};
  }
  if (r.writeRefused && !r.writeRefused->unconfirmed) {
    // Nothing in the source is at fault, and what else the log says may well follow from it.
    return {write_refusal_cause(*r.writeRefused), write_refusal_advice(*r.writeRefused), {build}};
  }
  if (!r.packages.empty()) {
    std::string lines, names;
    for (size_t i = 0; i < r.packageLines.size(); ++i) {
      if (i > 0) lines += "、";
      lines += r.packageLines[i];
    }
    for (const std::string& name : r.packages) names += " " + shell_quote(name);
    return {"缺宏包：" + lines, "装上缺的宏包再重编", {ctx.program + " install" + names, build}};
  }
  if (!r.missing.empty()) {
    return {"缺 " + r.missing.front(), r.fontFileHint.value_or("改源码或补上缺的文件，再重编"),
            {build}};
  }
  if (r.startFailure) {
    // The program that ended the compile never ran: its reason is the cause, whatever else the
    // log holds.
    return {*r.startFailure,
            "程序找不到就装上它；隔离（Landlock）加不上多半是容器或安全模块拦下了，放开再编。"
            "看完整日志 " + r.log,
            {}};
  }
  if (r.errors.empty()) {
    if (r.openFailure && r.openFailureDevice) {
      // A build runs without a terminal and asks nothing: a document that reads one (\read from
      // /dev/tty) cannot be built as it is.
      return {*r.openFailure,
              "编译时没有终端，文档也不能在编译中途等人输入：改源码，别让它读终端或设备（如 \\read 读 "
              "/dev/tty），再重编。看完整日志 " + r.log,
              {build}};
    }
    if (r.openFailure) {
      return {*r.openFailure,
              "让这个文件所在的文件夹能读写（或挪开挡在那里的文件）再重编。看完整日志 " + r.log,
              {build}};
    }
    if (r.writeRefused) {
      return {little_room_cause(*r.writeRefused, "编译失败，日志里没有认得的错误行", ""),
              little_room_advice(*r.writeRefused, "") + "。看完整日志 " + r.log, {build}};
    }
    return {"编译失败，日志里没有认得的错误行", "看完整日志 " + r.log, {}};
  }
  std::string location;
  if (r.errorFile && r.errorLine) {
    location = "（" + *r.errorFile + " 第 " + std::to_string(*r.errorLine) + " 行）";
  } else if (r.errorFile) {
    location = "（" + *r.errorFile + "）";
  }
  std::string note = r.diagnosis ? "；出错处附近的源码和分析见 " + *r.diagnosis : "";
  if (r.writeRefused) {
    // Nothing says a write was cut, but the disk had less room than the last pass's files: the
    // source's error stands, and the room is told beside it.
    return {little_room_cause(*r.writeRefused, "源码有错：" + r.errors.front(), location),
            little_room_advice(*r.writeRefused, location) + note, {build}};
  }
  std::optional<std::string_view> kind = r.errorKind ? kind_text(*r.errorKind) : std::nullopt;
  std::string hint = kind ? std::string(*kind) + "。改好源码" + location + "再重编" + note
                          : "改好源码" + location + "再重编" + note;
  return {"源码有错：" + r.errors.front(), hint, {build}};
}

FailureAdvice explain_version_mismatch(const CliContext& ctx, std::string_view target,
                                       const StaleKernel& stale) {
  FailureAdvice advice;
  advice.error = "LaTeX 内核" + (stale.kernel ? "（" + *stale.kernel + "）" : std::string()) +
                 "比项目用到的宏包旧" +
                 (stale.want ? "，这个项目要 " + *stale.want + " 以后的" : std::string());
  TexStatus status = tex_status(ctx.settings.tex);
  if (status.bundled) {
    advice.hint =
        "用的已经是澄笺内置的 TeX：多半是项目自带的宏包文件（texmf 目录、.sty/.cls）比内置的新，换成和内置 TeX 同年的版本";
  } else if (status.has_bundled) {
    advice.hint = "改用澄笺内置的 TeX Live" +
                  (status.bundled_year ? " " + std::to_string(*status.bundled_year) : std::string()) +
                  " 编：加 --tex bundled；想一直用它就在澄笺「设置 → 排版与安装」里选内置";
    advice.next.push_back(ctx.program + " build " + std::string(target) + " --tex bundled");
  } else if (status.own && status.own->kind == TexKind::miktex) {
    advice.hint =
        "MiKTeX 按需装的宏包是最新的，内核却没跟着更新：更新一次 MiKTeX（或在 MiKTeX Console 里点「检查更新」）";
    advice.next.push_back("miktex packages update");
  } else {
    advice.hint = "本机 TeX 太旧：装 2023 年以后的 TeX Live，或用澄笺桌面版自带的 TeX";
  }
  return advice;
}

}  // namespace quor
