// The workspace's module index and the native engine that reads it.
#include "engine/native/keywords.h"
#include "engine/native/templates.h"
#include "orchestrator/workspaceimpl.h"
#include "project/scan.h"
#include "project/scan_edit.h"

namespace orchestrator {

void Workspace::Impl::make_native_engine(EngineFactories& factories) {
  if (!factories.native) return;
  if (EnginePointer native = factories.native(module_index)) {
    native_engine = native.get();
    engines.push_back(std::move(native));
  }
}

void Workspace::Impl::index_update(std::string const& path, std::string_view text) {
  planning.scan_changing(path, module_index.scan_of(path));
  module_index.update(path, text);
}

bool Workspace::Impl::rescan_edited(Document const& document) {
  // A keystroke away from every module line leaves the scan as it was; the
  // whole text is read again only when the edit could have changed it.
  if (document.last_edit) {
    project::ScanResult const* scan = module_index.scan_of(document.path);
    project::LineEdit const edit{document.last_edit->offset, document.last_edit->line, document.last_edit->removed,
                                 document.last_edit->inserted};
    if (scan != nullptr && project::edit_keeps_scan(document.text, edit, *scan)) return true;
  }
  index_update(document.path, document.text);
  return false;
}

void Workspace::Impl::native_items(Job& job, base::Position position) {
  project::ScanResult const* scan = module_index.scan_of(job.path);
  job.keywords = engine::native::index::keyword_completion(
      job.text, position, scan, engine::native::index::KeywordOptions{.retrigger = client_vscode_like});
  job.templates = engine::native::index::template_completion(
      job.text, position, scan, engine::native::index::TemplateOptions{.snippets = client_snippets});
}

json Workspace::graph() const { return impl_->module_index.graph(); }

json Workspace::module_info(std::string_view name) const { return impl_->module_index.module_info(name); }

json Workspace::module_info_at(std::string_view path, base::Position position) const {
  auto reference = impl_->module_index.module_at(path, position);
  if (!reference) return nullptr;
  return impl_->module_index.module_info(reference->name);
}

engine::native::index::ModuleIndex const& Workspace::module_index() const { return impl_->module_index; }

}  // namespace orchestrator
