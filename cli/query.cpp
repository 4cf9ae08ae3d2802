// The query family of commands. The `query` children and `diagnostics`
// answer through the query runner. `verify` has its own file
// (cli/verify.cpp); `impact` and `review` live with the change review's
// readers (cli/review.cpp).
#include "cli/query.h"

#include <format>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/context/build.h"
#include "ai/context/interface.h"
#include "ai/query/files.h"
#include "ai/query/modules.h"
#include "ai/query/symbols.h"
#include "cli/dispatch.h"
#include "cli/options.h"
#include "cli/query_print.h"
#include "cli/query_run.h"

namespace cli {

namespace {

using ai::query::Deadline;
using ai::query::json;
using ai::query::View;
using cmdline::App;
using cmdline::detail::ParsedArgs;

// An answer's JSON, or its failure unchanged.
template <class T>
ai::query::Result<json> answer_of(ai::query::Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

template <class T>
ai::query::Result<json> context_answer_of(ai::query::Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return ai::context::to_json(*result);
}

// Tokens of an interface budget: --max-tokens, at least 100; 2000 when
// absent or unreadable.
std::uint64_t token_budget(ParsedArgs const& args) {
  auto text = args.value("max-tokens");
  auto number = text ? base::read_leading_integer<std::int32_t>(*text) : std::nullopt;
  if (!number) return 2000;
  return *number < 100 ? 100 : static_cast<std::uint64_t>(*number);
}

using Action = std::function<void(ParsedArgs const&)>;

Action query_action(bool& handled, int& code, std::function<QueryCommand(ParsedArgs const&)> make) {
  return [&handled, &code, make = std::move(make)](ParsedArgs const& args) {
    handled = true;
    code = run_in_session(make(args));
  };
}

Action symbol_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    auto target = symbol_target(args);
    std::uint64_t limit = max_results(args, 20);
    bool fresh = args.is_flag_set("fresh");
    return QueryCommand{
        args,
        target.file,
        [target, limit, fresh](View& view, Deadline deadline) -> ai::query::Result<json> {
          view.require_authoritative(fresh);
          auto found = ai::context::locate_symbols(view, target, limit, true, deadline);
          if (!found) return std::unexpected(std::move(found.error()));
          if (found->symbols.empty())
            return std::unexpected(ai::query::not_found(std::format("no symbol named {}", target.name)));
          return to_json(*found);
        },
        print_text_symbols,
        {}};
  });
}

Action refs_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    auto target = symbol_target(args);
    std::uint64_t limit = max_results(args, 200);
    bool fresh = args.is_flag_set("fresh");
    bool declaration = !args.is_flag_set("no-declaration");
    return QueryCommand{args,
                        target.file,
                        [=](View& view, Deadline deadline) {
                          view.require_authoritative(fresh);
                          return answer_of(ai::query::find_references(view, target, declaration, limit, deadline));
                        },
                        print_text_references,
                        {}};
  });
}

Action calls_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    auto target = symbol_target(args);
    std::uint64_t limit = max_results(args, 100);
    bool fresh = args.is_flag_set("fresh");
    auto direction =
        args.is_flag_set("callees") ? ai::query::CallDirection::callees : ai::query::CallDirection::callers;
    return QueryCommand{args,
                        target.file,
                        [=](View& view, Deadline deadline) {
                          view.require_authoritative(fresh);
                          return answer_of(ai::query::find_calls(view, target, direction, limit, deadline));
                        },
                        print_text_calls,
                        {}};
  });
}

Action outline_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    std::string file = absolute(args.value("file").value_or(""));
    return QueryCommand{
        args,
        file,
        [file](View& view, Deadline deadline) { return answer_of(ai::query::outline_file(view, file, deadline)); },
        print_text_outline,
        {}};
  });
}

Action module_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    std::string name = args.value("name").value_or("");
    auto given = args.value("file");
    std::string file = given ? absolute(*given) : std::string();
    bool graph = args.is_flag_set("graph");
    bool with_interface = args.is_flag_set("interface");
    std::uint64_t tokens = token_budget(args);
    return QueryCommand{args,
                        file,
                        [=](View& view, Deadline deadline) -> ai::query::Result<json> {
                          view.settle(deadline);
                          if (graph) return to_json(ai::query::module_graph(view, name, 500));
                          auto description = ai::query::describe_module(view, name, file);
                          if (!description) return std::unexpected(std::move(description.error()));
                          json answer = to_json(*description);
                          if (with_interface && !description->external) {
                            if (auto summary = ai::context::module_interface(view, description->name, 4 * tokens)) {
                              json part = ai::context::to_json(*summary);
                              part.erase("snapshot");
                              answer["interface"] = std::move(part);
                            }
                          }
                          return answer;
                        },
                        print_text_module,
                        {}};
  });
}

Action context_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    std::string file = absolute(args.value("file").value_or(""));
    return QueryCommand{args,
                        file,
                        [file](View& view, Deadline deadline) {
                          return context_answer_of(ai::context::build_context(view, file, deadline));
                        },
                        print_text_json,
                        {}};
  });
}

// The files' diagnostics for their current content; the exit code says
// whether they hold errors or were not all checked in time.
Action diagnostics_action(bool& handled, int& code) {
  return query_action(handled, code, [](ParsedArgs const& args) {
    std::vector<std::string> files;
    for (std::string const& file : args.positionals) files.push_back(absolute(file));
    bool fresh = !args.is_flag_set("no-fresh");
    std::string hint = files.empty() ? std::string() : files.front();
    return QueryCommand{args, std::move(hint),
                        [files, fresh](View& view, Deadline deadline) {
                          return ai::query::diagnostics_answer(view, files, fresh, deadline);
                        },
                        print_text_diagnostics, diagnostics_status};
  });
}

// The kinds --kind filters by: those a symbol's kind number names.
std::vector<std::string> symbol_kinds() {
  std::vector<std::string> kinds;
  for (std::int64_t kind = 1;; ++kind) {
    std::string_view const name = ai::query::symbol_kind_name(kind);
    if (name == "unknown") return kinds;
    kinds.emplace_back(name);
  }
}

// How a symbol is named.
void add_target_options(App& app) {
  app.arg("name").help("A symbol name, qualified or not");
  app.option("at")
      .takes_value(true)
      .check([](std::string_view text) -> std::optional<std::string> {
        if (parse_position(text)) return std::nullopt;
        return "FILE:LINE:COLUMN";
      })
      .help("FILE:LINE:COLUMN of the symbol instead of a name (lines and columns from 1)");
  app.option("id").takes_value(true).help("The symbol's id from an earlier result");
  app.option("max").takes_value(true).check(cmdline::whole_number()).help("At most this many results");
  app.option("fresh").help(
      "Wait for the compiler's own answers (default: answers kept from before may stand in, said in `provenance`)");
}

}  // namespace

void add_session_options(App& app, std::string_view formats) {
  app.option("root").takes_value(true).help(
      "Workspace root (default: the nearest build description, else the current directory)");
  app.option("timeout")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Seconds to wait for the engines (default 180)");
  app.option("format").takes_value(true).help(formats);
}

// What a change is: files against a git revision, bounded.
void add_change_options(App& app) {
  app.arg("file").multiple(true).help("Only these files, against the base");
  app.option("base").takes_value(true).help("The git revision the change is against (default HEAD)");
  app.option("budget")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Units searched and built at most (default 32)");
  app.option("toolchains")
      .takes_value(true)
      .help("zuvo toolchains to build the project with, comma-separated, e.g. gcc@16.1.0,llvm@22.1.8");
}

App query_command(bool& handled, int& code) {
  auto table = std::make_shared<ActionTable>();

  App query("query");
  query.description("Answer a question about the code: symbols, references, calls, outlines, modules");

  auto add_child = [&](App child, Action action) {
    (*table)[child.name()] = std::move(action);
    query.subcommand(std::move(child));
  };

  App symbol("symbol");
  symbol.description("Find a symbol by name, id or position, with its declaration, definition, signature and module");
  add_target_options(symbol);
  symbol.option("kind")
      .takes_value(true)
      .check(cmdline::one_of(symbol_kinds()))
      .help("Only symbols of this kind (function, class, namespace, ...)");
  symbol.option("module").takes_value(true).help("Only symbols declared in this module");
  add_session_options(symbol);
  add_child(std::move(symbol), symbol_action(handled, code));

  App refs("refs");
  refs.description("List the references to a symbol, grouped by module and file");
  add_target_options(refs);
  refs.option("no-declaration").help("Leave out the declaration itself");
  add_session_options(refs);
  add_child(std::move(refs), refs_action(handled, code));

  App calls("calls");
  calls.description("List the callers of a function, or with --callees what it calls");
  add_target_options(calls);
  calls.option("callees").help("What the function calls, instead of its callers");
  add_session_options(calls);
  add_child(std::move(calls), calls_action(handled, code));

  App outline("outline");
  outline.description("A compact outline of a file, with its module declaration");
  outline.arg("file").required(true);
  add_session_options(outline);
  add_child(std::move(outline), outline_action(handled, code));

  App module("module");
  module.description("A module's units, partitions, imports and importers; with --graph the module graph");
  module.arg("name").help("The module (a partition is described as part of its module)");
  module.option("file").takes_value(true).help("The module of this file instead of a name");
  module.option("graph").help("The module graph, of modules whose names contain the name when one is given");
  module.option("interface").help("Include the exported declarations of the module and the partitions it re-exports");
  module.option("max-tokens")
      .takes_value(true)
      .check(cmdline::whole_number())
      .help("Budget of the interface (default 2000)");
  add_session_options(module);
  add_child(std::move(module), module_action(handled, code));

  App context("context");
  context.description(
      "How a file is built and read: sets and role, compiler, standard library, language standard, macros");
  context.arg("file").required(true);
  add_session_options(context);
  add_child(std::move(context), context_action(handled, code));

  query.action(dispatch_action(
      table, "query: name what to query: symbol, refs, calls, outline or module (marnel query --help)", handled, code));
  return query;
}

App diagnostics_command(bool& handled, int& code) {
  App app("diagnostics");
  app.description("The diagnostics of files, computed for their current content");
  app.arg("file").required(true).multiple(true);
  app.option("no-fresh").help("Do not wait for the core engine's diagnostics");
  add_session_options(app);
  app.action(diagnostics_action(handled, code));
  return app;
}

}  // namespace cli
