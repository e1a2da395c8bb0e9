/*
 * Builds a set of named template trees and runs them by name. Parse merges the trees of all
 * sources, has them escaped in HTML mode, links the calls between them, and only then publishes
 * the result through a pointer to const. Execution looks a name up, refuses it if escaping had
 * failed, and appends the rendered text to a buffer.
 */
#include <functional>

#include "web/template/set_impl.h"

namespace spindrake::web::tmpl {

namespace {

using internal::NodeType;

// Points every {{template}} call at the tree it names.
void Resolve(internal::Node* n, const internal::TreeMap& trees) {
  // An absent branch, such as a missing else, arrives here as null.
  if (n == nullptr) {
    return;
  }
  switch (n->type) {
    case NodeType::kList:
      for (auto& c : static_cast<internal::ListNode*>(n)->nodes) {
        Resolve(c.get(), trees);
      }
      return;
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      auto* b = static_cast<internal::BranchNode*>(n);
      Resolve(b->list.get(), trees);
      Resolve(b->else_list.get(), trees);
      return;
    }
    case NodeType::kTemplate: {
      auto* t = static_cast<internal::TemplateNode*>(n);
      auto it = trees.find(t->name);
      // The pointer is borrowed from the map. An unknown name is stored as null and does not fail
      // the parse.
      t->target = it == trees.end() ? nullptr : it->second.get();
      return;
    }
    default:
      return;
  }
}

}  // namespace

base::Result<Set> Set::Parse(const std::vector<Source>& sources, const FuncMap& funcs, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->funcs = funcs;
  impl->mode = options.mode;
  for (const auto& src : sources) {
    auto text = std::make_shared<const std::string>(src.text);
    // The parser gets the set's own copy of the functions, not the argument, because the trees
    // keep pointers into that map and outlive this call.
    auto parsed = internal::ParseSource(src.name, text, impl->funcs);
    if (!parsed) {
      return base::Fail(parsed.error());
    }
    for (auto& t : parsed->trees) {
      auto it = impl->trees.find(t->name);
      // An empty definition never replaces one with content.
      if (it != impl->trees.end() && internal::IsEmptyTree(t->root.get()) && it->second) {
        continue;
      }
      std::string name = t->name;
      impl->trees[name] = std::move(t);
    }
  }
  if (options.mode == Mode::kHTML) {
    // A template that cannot be escaped does not fail the whole set; its error is kept and
    // returned when that template is executed.
    impl->escape_errors = internal::EscapeTrees(impl->trees);
  }
  // Must come after all merging and escaping: replacing a tree later would leave the stored
  // targets pointing at the old one.
  for (auto& [name, t] : impl->trees) {
    Resolve(t->root.get(), impl->trees);
  }
  Set s;
  s.impl_ = std::move(impl);
  return s;
}

base::Result<std::string> Set::Execute(std::string_view name, const Json& data) const {
  // Borrowing is enough, as the render ends before this call returns.
  return Execute(name, Value::Ref(data));
}

base::Result<std::string> Set::Execute(std::string_view name, const Value& data) const {
  std::string out;
  if (auto st = ExecuteTo(out, name, data); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Status Set::ExecuteTo(std::string& out, std::string_view name, const Value& data) const {
  // A default-constructed Set has no Impl.
  if (!impl_) {
    return base::Fail("template: empty template set");
  }
  if (auto it = impl_->escape_errors.find(name); it != impl_->escape_errors.end()) {
    return base::Fail(it->second);
  }
  auto it = impl_->trees.find(name);
  // Names with '$' are reserved for the set itself and are reported as if they did not exist.
  if (it == impl_->trees.end() || it->first.find('$') != std::string::npos) {
    if (impl_->mode == Mode::kHTML) {
      return base::Fail("html/template: \"" + std::string(name) + "\" is undefined");
    }
    return base::Fail("template: no template \"" + std::string(name) + "\" associated with template set");
  }
  size_t before = out.size();
  auto st = internal::ExecuteTree(*impl_, *it->second, data, out);
  if (!st) {
    // Cuts off only what this run added: with 10 bytes before the call, 10 remain.
    out.resize(before);
    return st;
  }
  return {};
}

// Unlike Names, also accepts a template whose tree is empty.
bool Set::Has(std::string_view name) const {
  return impl_ && name.find('$') == std::string_view::npos && impl_->trees.count(name) != 0;
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  if (!impl_) {
    return names;
  }
  for (const auto& [name, t] : impl_->trees) {
    if (name.find('$') == std::string::npos && !internal::IsEmptyTree(t->root.get())) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace spindrake::web::tmpl
