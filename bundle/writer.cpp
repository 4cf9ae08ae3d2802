// Writing a bundle, and the automatic bundles' pruning.
#include "bundle/writer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <system_error>
#include <vector>

#include "base/home.h"
#include "base/path.h"
#include "bundle/redact.h"
#include "bundle/zip.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/random.h"

namespace bundle {

namespace {

constexpr std::size_t AUTO_BUNDLES_KEPT = 5;
constexpr int MAX_NAME_SUFFIX = 100;

std::string pretty(lsp::json const& value) {
  return value.dump(2, ' ', false, lsp::json::error_handler_t::replace) + "\n";
}

// Writes beside the target and links the file into place, which fails when
// the target exists: the bundle never replaces a file.
struct Refused {
  std::string message;
  bool exists = false;
};

std::expected<void, Refused> publish_new(std::filesystem::path const& target, std::string_view bytes) {
  std::filesystem::path temp = target;
  temp += std::format(".{}.tmp", os::random::hex(4).value_or("part"));
  if (auto written = os::fs::write(temp, bytes); !written) return std::unexpected(Refused{written.error().message()});
  std::error_code ec;
  std::filesystem::create_hard_link(temp, target, ec);
  std::error_code ignored;
  if (!ec) {
    std::filesystem::remove(temp, ignored);
    return {};
  }
  if (ec == std::errc::file_exists) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(Refused{
        std::format("{} exists already; a bundle is written only as a new file", os::fs::generic_utf8(target)), true});
  }
  // A file system without links: the same promise, checked just before.
  if (std::filesystem::exists(target, ignored)) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(Refused{
        std::format("{} exists already; a bundle is written only as a new file", os::fs::generic_utf8(target)), true});
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ignored);
    return std::unexpected(Refused{std::format("cannot write {}: {}", os::fs::generic_utf8(target), ec.message())});
  }
  return {};
}

}  // namespace

std::string default_directory() {
  return base::join_path(base::cache_directory(), "bundles", base::host_path_style());
}

std::expected<BundleResult, BundleFailure> write_bundle(BundleInput const& input, BundleOptions const& options) {
  const base::PathStyle style = base::host_path_style();
  std::string output = options.output;
  if (output.empty()) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    output = base::join_path(base::cache_directory(),
                             std::format("bundles/marnel-bundle-{:%Y%m%dT%H%M%S}Z.zip", now), style);
  } else {
    output = base::normalize_path(output, style);
  }

  std::vector<std::string> roots;
  if (options.hide_project_paths) roots = report_roots(input.report);
  Redactor redactor(options.redact ? local_identity() : LocalIdentity{}, std::move(roots));
  auto prepare = [&](lsp::json const& value) { return options.redact ? redactor.value(value) : value; };

  ZipWriter zip;
  zip.add("report.json", pretty(prepare(input.report)));
  zip.add("client.json", pretty(prepare(input.client)));
  zip.add("initializationOptions.json", pretty(prepare(input.initialization_options)));
  if (!input.client_log.empty()) zip.add("client.log", options.redact ? redactor.text(input.client_log) : input.client_log);
  for (std::size_t i = 0; i < input.incident_directories.size(); ++i) {
    for (const std::string& record : base::children(input.incident_directories[i])) {
      for (const std::string& file : base::children(record)) {
        auto content = os::fs::read(os::fs::from_utf8(file), options.size_cap_bytes);
        if (!content) continue;
        zip.add(std::format("incidents/root-{}/{}/{}", i, base::file_name(record), base::file_name(file)),
                options.redact ? redactor.text(*content) : *content);
      }
    }
  }
  const std::string archive = zip.finish();
  if (archive.size() > options.size_cap_bytes) {
    return std::unexpected(BundleFailure{
        std::format("the bundle would be {} bytes, more than its cap of {}", archive.size(), options.size_cap_bytes)});
  }

  const std::filesystem::path target = os::fs::from_utf8(output);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (options.new_file_only) {
    if (auto published = publish_new(target, archive); !published) {
      return std::unexpected(BundleFailure{published.error().message, lsp::json::array(), published.error().exists});
    }
  } else if (auto written = os::fs::write_atomic(target, archive); !written) {
    return std::unexpected(BundleFailure{written.error().message()});
  }
  return BundleResult{output, archive.size(), redactor.hits()};
}

lsp::json write_auto_bundle(BundleInput const& input, BundleOptions const& options, std::string_view reason,
                            std::string_view directory) {
  lsp::json payload = {{"auto", true}, {"code", reason}};
  BundleOptions attempt = options;
  attempt.new_file_only = true;
  auto written = write_bundle(input, attempt);
  for (int suffix = 2; !written && written.error().exists && suffix <= MAX_NAME_SUFFIX; ++suffix) {
    std::string_view stem = options.output;
    if (stem.ends_with(".zip")) stem.remove_suffix(4);
    attempt.output = std::format("{}-{}.zip", stem, suffix);
    written = write_bundle(input, attempt);
  }
  if (!written) {
    payload["error"] = written.error().message;
    return payload;
  }
  payload["path"] = written->path;
  std::vector<std::string> automatic;
  for (std::string& entry : base::children(directory)) {
    if (base::file_name(entry).starts_with("auto-")) automatic.push_back(std::move(entry));
  }
  // Names carry their UTC time after the reason; the newest by stamp stay.
  std::ranges::sort(automatic, [](const std::string& a, const std::string& b) {
    auto sa = base::file_stamp(a), sb = base::file_stamp(b);
    return (sa ? sa->modified : 0) > (sb ? sb->modified : 0);
  });
  std::error_code ec;
  for (std::size_t i = AUTO_BUNDLES_KEPT; i < automatic.size(); ++i) {
    std::filesystem::remove(os::fs::from_utf8(automatic[i]), ec);
  }
  return payload;
}

}  // namespace bundle
