#include "engine/clangd/crashreport.h"

#include <cctype>

#include "base/path.h"
#include "base/text.h"
#include "engine/clangd/exits.h"

namespace engine::clangd {

namespace {

// "#12 0x..." as LLVM prints frames, "12. ..." as its pretty stack does.
bool is_frame(std::string_view t) {
  if (t.size() >= 2 && t[0] == '#' && std::isdigit(static_cast<unsigned char>(t[1]))) return true;
  std::size_t digits = 0;
  while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
  return digits > 0 && digits < t.size() && t[digits] == '.';
}

void add_frame(CrashContext& report, std::string_view frame) {
  if (report.stack.size() < CrashReport::STACK_LIMIT) report.stack.emplace_back(frame);
}

}  // namespace

CrashContext& CrashReport::report_() {
  if (!crash_) crash_.emplace();
  return *crash_;
}

CrashReport::Read CrashReport::read(std::string_view line) {
  Read out;
  std::string_view const t = base::trim(line);
  constexpr std::string_view WORKER = "Signalled during AST worker action: ";
  constexpr std::string_view PREAMBLE = "Signalled while building preamble";
  if (t.starts_with(WORKER) || t.starts_with(PREAMBLE)) {
    CrashContext next{t.starts_with(WORKER) ? std::string(t.substr(WORKER.size())) : "building preamble", {}, {}, {}};
    // On Linux LLVM's handler prints the frames before clangd's handler
    // names the action: they are this crash's, not an earlier report's.
    if (crash_ && crash_->action.empty()) {
      next.exception = std::move(crash_->exception);
      next.stack = std::move(crash_->stack);
    }
    crash_ = std::move(next);
    in_stack_dump_ = false;
    in_signal_report_ = true;
    out.important = true;
    return out;
  }
  if (in_signal_report_ && line.starts_with("  ")) {
    out.important = true;
    auto const style = base::host_path_style();
    if (t.starts_with("Filename: ") && crash_ && crash_->file.empty()) {
      crash_->file = std::string(base::trim(t.substr(10)));
      out.crash = crash_;
    } else if (t.starts_with("Directory: ") && crash_ && !crash_->file.empty() &&
               !base::is_absolute_path(crash_->file, style)) {
      // The file is named as its command names it, which may be beside the
      // command's folder: read against the server's own folder it would
      // blame a file that is not there.
      crash_->file = base::join_path(base::trim(t.substr(11)), crash_->file, style);
      out.crash = crash_;
    }
    return out;
  }
  in_signal_report_ = false;
  constexpr std::string_view FAULT = "quarvel: fault: ";
  constexpr std::string_view FRAME = "quarvel:   #";
  if (line.starts_with(FAULT) || line.starts_with(FRAME)) {
    out.important = true;
    CrashContext& report = report_();
    if (line.starts_with(FAULT))
      report.exception = std::string(base::trim(line.substr(FAULT.size())));
    else
      add_frame(report, base::trim(line.substr(8)));
    out.crash = report;
    return out;
  }
  constexpr std::string_view EXCEPTION = "Exception Code: ";
  if (t.starts_with(EXCEPTION)) {
    out.important = true;
    report_().exception = std::string(base::trim(t.substr(EXCEPTION.size())));
    out.crash = crash_;
    in_stack_dump_ = true;
    return out;
  }
  // A thread without pretty-stack entries gets no "Stack dump:" line: its
  // frames follow this one directly.
  if (t.starts_with("PLEASE submit a bug report")) {
    out.important = true;
    in_stack_dump_ = true;
    return out;
  }
  if (t.starts_with("Stack dump:")) {
    out.important = true;
    in_stack_dump_ = true;
    report_();
    return out;
  }
  if (in_stack_dump_ && is_frame(t)) {
    out.important = true;
    CrashContext& report = report_();
    if (report.stack.size() < STACK_LIMIT) {
      report.stack.emplace_back(t);
      out.crash = report;
    }
    return out;
  }
  in_stack_dump_ = false;
  return out;
}

std::optional<CrashContext> RunnerFault::read(std::string_view line) {
  std::optional<FaultLine> fault = runner_fault_line(line);
  if (!fault) return std::nullopt;
  if (!fault->reason.empty()) {
    fault_.exception = fault->reason;
    fault_.stack.clear();
  } else if (!fault_.exception.empty()) {
    add_frame(fault_, fault->frame);
  }
  return fault_;
}

}  // namespace engine::clangd
