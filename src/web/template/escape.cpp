// The contextual escaper: walks each template from its start context, as
// html/template does, and records for every action the escapers its context
// needs. Templates called from another context get a derived copy. Edits are
// kept aside and applied only when a whole entry template escapes cleanly.

#include <functional>
#include <set>

#include "web/template/ast.h"
#include "web/template/context.h"

namespace spindrake::web::tmpl::internal {

namespace {

// Everything here is shared by reference with the nested Escapers of speculative passes. The pool
// owns derived trees while derived_ maps hold plain pointers into it, so those maps must be
// emptied before the pool is cleared.
struct Namespace {
  TreeMap& trees;
  TreeMap pristine;                          // unescaped copies, the source of derived trees
  std::vector<std::unique_ptr<Tree>> pool;   // derived trees not yet committed
};

// Lives on the stack of EscapeBranch, with outer linking to the enclosing loop. Each {{break}} or
// {{continue}} adds the context it was reached in, and JoinRange folds these into the end context
// of the loop.
struct RangeContext {
  RangeContext* outer = nullptr;
  std::vector<Context> breaks;
  std::vector<Context> continues;
};

std::string_view EscName(Esc e) {
  switch (e) {
    case Esc::kAttr:
      return "_html_template_attrescaper";
    case Esc::kComment:
      return "_html_template_commentescaper";
    case Esc::kCSS:
      return "_html_template_cssescaper";
    case Esc::kCSSValue:
      return "_html_template_cssvaluefilter";
    case Esc::kHTMLName:
      return "_html_template_htmlnamefilter";
    case Esc::kHTML:
      return "_html_template_htmlescaper";
    case Esc::kJSRegexp:
      return "_html_template_jsregexpescaper";
    case Esc::kJSStr:
      return "_html_template_jsstrescaper";
    case Esc::kJSVal:
      return "_html_template_jsvalescaper";
    case Esc::kNospace:
      return "_html_template_nospaceescaper";
    case Esc::kRCDATA:
      return "_html_template_rcdataescaper";
    case Esc::kSrcset:
      return "_html_template_srcsetescaper";
    case Esc::kURLEsc:
      return "_html_template_urlescaper";
    case Esc::kURLFilter:
      return "_html_template_urlfilter";
    case Esc::kURLNorm:
      return "_html_template_urlnormalizer";
    case Esc::kPredefHTML:
      return "html";
    case Esc::kPredefURLQuery:
      return "urlquery";
    default:
      return "";
  }
}

// html/template treats some escapers as the same as a predefined one.
Esc Normalize(Esc e) {
  // The result is used for comparison only. For example, a trailing html in a pipeline already
  // satisfies kHTML, kAttr or kRCDATA, since all three map to kPredefHTML.
  switch (e) {
    case Esc::kAttr:
    case Esc::kHTML:
    case Esc::kRCDATA:
      return Esc::kPredefHTML;
    case Esc::kURLEsc:
    case Esc::kURLNorm:
      return Esc::kPredefURLQuery;
    default:
      return e;
  }
}

// The escaper an identifier stands for, for comparisons.
Esc IdentEsc(const IdentNode& id) {
  // The esc tag wins over the name; only an untagged identifier is judged by how it is spelled.
  if (id.esc != Esc::kNone) {
    return id.esc;
  }
  if (id.name == "html") {
    return Esc::kPredefHTML;
  }
  if (id.name == "urlquery") {
    return Esc::kPredefURLQuery;
  }
  return Esc::kNone;
}

// Returns null for a command with no arguments or one that starts with something other than an
// identifier, such as a field; callers read null as "not an escaper".
const IdentNode* FirstIdent(const CommandNode& cmd) {
  if (!cmd.args.empty() && cmd.args[0]->type == NodeType::kIdent) {
    return static_cast<const IdentNode*>(cmd.args[0].get());
  }
  return nullptr;
}

// The order of the arguments matters: kAttr adds nothing after kCSS, but kCSS after kAttr is still
// needed.
bool Redundant(Esc last, Esc next) {
  switch (last) {
    case Esc::kComment:
      return next == Esc::kAttr || next == Esc::kNospace || next == Esc::kHTML;
    case Esc::kCSS:
    case Esc::kJSRegexp:
    case Esc::kJSStr:
      return next == Esc::kAttr;
    case Esc::kURLEsc:
      return next == Esc::kURLNorm;
    default:
      return false;
  }
}

// Both commands must carry an esc tag for the new one to be dropped, so a predefined escaper kept
// from the source is still appended. In a quoted attribute holding a JS string the wanted list is
// {kJSStr, kAttr}, and kAttr is dropped here.
void AppendCmd(std::vector<std::unique_ptr<CommandNode>>& cmds, std::unique_ptr<CommandNode> cmd) {
  if (!cmds.empty()) {
    const IdentNode* last = FirstIdent(*cmds.back());
    const IdentNode* next = FirstIdent(*cmd);
    if (last != nullptr && next != nullptr && last->esc != Esc::kNone && next->esc != Esc::kNone &&
        Redundant(last->esc, next->esc)) {
      return;
    }
  }
  cmds.push_back(std::move(cmd));
}

// One entry of the escapers to add: an inserted escaper, or (when `keep` is
// set) the predefined escaper the pipeline already ended with.
struct EscItem {
  Esc esc;
  std::unique_ptr<IdentNode> keep;
};

std::unique_ptr<CommandNode> IdentCmd(int pos, Esc e) {
  auto cmd = std::make_unique<CommandNode>(pos);
  auto id = std::make_unique<IdentNode>(pos, std::string(EscName(e)));
  id->esc = e;
  cmd->args.push_back(std::move(id));
  return cmd;
}

void EnsurePipelineContains(PipeNode& p, std::vector<Esc> s_in) {
  if (s_in.empty()) {
    return;
  }
  std::vector<EscItem> s;
  for (Esc e : s_in) {
    s.push_back({e, nullptr});
  }
  size_t pipeline_len = p.cmds.size();
  if (pipeline_len > 0) {
    CommandNode& last = *p.cmds.back();
    const IdentNode* id = FirstIdent(last);
    if (id != nullptr && id->esc == Esc::kNone && (id->name == "html" || id->name == "urlquery")) {
      Esc esc = id->name == "html" ? Esc::kPredefHTML : Esc::kPredefURLQuery;
      // The name and a clone are taken now because the rewrite below replaces args[0], which frees
      // the node that id points to.
      std::unique_ptr<IdentNode> pre(static_cast<IdentNode*>(id->Clone().release()));
      if (p.cmds.size() == 1 && last.args.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}
        auto ev = std::make_unique<IdentNode>(id->pos, "_eval_args_");
        ev->builtin = Builtin::kEvalArgs;
        last.args[0] = std::move(ev);
        auto cmd = std::make_unique<CommandNode>(p.pos);
        cmd->args.push_back(pre->Clone());
        p.cmds.push_back(std::move(cmd));
        ++pipeline_len;
      }
      bool dup = false;
      // A wanted escaper equivalent to the trailing predefined one is replaced by it, so the value
      // is not escaped twice by the same kind.
      for (auto& item : s) {
        if (Normalize(item.esc) == esc) {
          item.esc = esc;
          item.keep.reset(static_cast<IdentNode*>(pre->Clone().release()));
          dup = true;
        }
      }
      if (dup) {
        // Leaves the trailing command out of the copy below; it comes back through the item that
        // holds it in keep. Without a match, as with urlquery in plain text, it stays and the HTML
        // escaper is added after it.
        --pipeline_len;
      }
    }
  }
  std::vector<std::unique_ptr<CommandNode>> cmds;
  std::set<Esc> inserted;
  std::set<std::string> inserted_names;
  // Moves the surviving commands over and notes the escapers they already contain, so that the
  // next loop can skip those. The command cut off above is not noted, or its kept copy would be
  // skipped too.
  for (size_t i = 0; i < pipeline_len; ++i) {
    if (const IdentNode* id = FirstIdent(*p.cmds[i])) {
      Esc e = IdentEsc(*id);
      if (e != Esc::kNone) {
        inserted.insert(Normalize(e));
      }
    }
    cmds.push_back(std::move(p.cmds[i]));
  }
  for (auto& item : s) {
    if (inserted.count(Normalize(item.esc)) != 0) {
      continue;
    }
    if (item.keep) {
      auto cmd = std::make_unique<CommandNode>(p.pos);
      cmd->args.push_back(std::move(item.keep));
      AppendCmd(cmds, std::move(cmd));
    } else {
      AppendCmd(cmds, IdentCmd(p.pos, item.esc));
    }
  }
  p.cmds = std::move(cmds);
}

int LineOf(const Tree& t, int pos) { return LineCol(*t.source, pos).first; }

// Walks a template while carrying the context from node to node, and only records edits keyed by
// node pointer. Uncertain walks run in a nested Escaper whose records are merged or thrown away;
// the trees' own nodes change only in Commit. The caller must follow each EscapeTree with Commit
// or Rollback.
class Escaper {
 public:
  explicit Escaper(Namespace& ns) : ns_(ns) {}

  // Escapes the tree `name` from context c; returns the end context and the
  // name of the (possibly derived) tree used.
  std::pair<Context, std::string> EscapeTree(Context c, const std::string& name, int line) {
    std::string dname = c.Mangle(name);
    // Marked before the output_ check, so a recursive call that is answered from output_ still
    // shows up in called_, which the filter in EscapeTemplateBody depends on.
    called_.insert(dname);
    // This also ends recursion: a template still being walked already has its assumed end context
    // in output_.
    if (auto it = output_.find(dname); it != output_.end()) {
      return {it->second, dname};
    }
    Tree* t = Lookup(name);
    if (t == nullptr) {
      return {Err("no such template \"" + name + "\"", line), dname};
    }
    if (dname != name) {
      Tree* dt = Lookup(dname);
      if (dt == nullptr) {
        auto nt = std::make_unique<Tree>();
        // The copy comes from the pristine tree because the live one may already hold escapers
        // committed for another context. Names without a pristine copy fall back to the live tree.
        const Tree& src = ns_.pristine.count(name) != 0 ? *ns_.pristine.at(name) : *t;
        nt->name = dname;
        nt->root = CloneAs(src.root);
        nt->source = src.source;
        nt->source_name = src.source_name;
        dt = nt.get();
        // The pool takes ownership and derived_ keeps only the pointer. Moving the unique_ptr
        // later does not move the tree, so node pointers held by the edits stay valid.
        ns_.pool.push_back(std::move(nt));
        derived_[dname] = dt;
      }
      t = dt;
    }
    return {ComputeOutCtx(c, *t), dname};
  }

  // Applies the recorded edits to the trees.
  void Commit() {
    // Hands pending derived trees over to the caller's map, so the rewritten {{template}} names
    // can be found there. This inserts into trees, so nobody may be iterating over that map
    // meanwhile.
    for (auto& [dname, t] : derived_) {
      for (auto& owned : ns_.pool) {
        if (owned.get() == t) {
          ns_.trees[dname] = std::move(owned);
          break;
        }
      }
    }
    // Removes the slots emptied by the moves. Trees from rejected passes stay in the pool until
    // the caller clears it.
    std::erase_if(ns_.pool, [](const auto& p) { return p == nullptr; });
    for (auto& [n, s] : action_edits_) {
      EnsurePipelineContains(*n->pipe, s);
    }
    for (auto& [n, name] : template_edits_) {
      n->name = name;
    }
    for (auto& [n, text] : text_edits_) {
      n->text = text;
    }
    // output_ is deliberately not in this list: later entry templates go on using it.
    derived_.clear();
    called_.clear();
    action_edits_.clear();
    template_edits_.clear();
    text_edits_.clear();
  }

  // Leaves output_ and the pool alone; the caller must restore the first and clear the second, in
  // any case after derived_ has been emptied here.
  void Rollback() {
    derived_.clear();
    called_.clear();
    action_edits_.clear();
    template_edits_.clear();
    text_edits_.clear();
  }

  // Keyed by the mangled name. EscapeTemplateBody stores the context it assumes a template ends
  // in, and EscapeTree answers later calls from it without another walk.
  std::map<std::string, Context> output_;

 private:
  Context Err(std::string desc, int line) {
    Context c = ErrorContext(std::move(desc), line);
    c.err_name = tree_ != nullptr ? tree_->source_name : "";
    return c;
  }

  // Looks in the committed trees first, then among the derived trees still pending.
  Tree* Lookup(const std::string& name) {
    if (auto it = ns_.trees.find(name); it != ns_.trees.end()) {
      return it->second.get();
    }
    if (auto it = derived_.find(name); it != derived_.end()) {
      return it->second;
    }
    return nullptr;
  }

  // Searches for a stable end context in at most two passes. The first assumes that the body ends
  // as it starts; if that is rejected, the second uses the context the first pass reached as both
  // start and assumed end, and must arrive there again.
  Context ComputeOutCtx(const Context& c, Tree& t) {
    auto [c1, ok] = EscapeTemplateBody(c, t);
    if (!ok) {
      auto [c2, ok2] = EscapeTemplateBody(c1, t);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    // An error found in the body is passed on as it is, since it says more than this general
    // message.
    if (!ok && c1.state != State::kError) {
      Context e = ErrorContext("cannot compute output context for template " + t.name);
      e.err_name = t.source_name;
      return e;
    }
    return c1;
  }

  std::pair<Context, bool> EscapeTemplateBody(const Context& c, Tree& t) {
    // Must be set before the walk, otherwise a template that calls itself would recurse without
    // end.
    output_[t.name] = c;
    std::string tname = t.name;
    // Decides whether the walk may be kept. Errors are refused; a body that never called itself
    // did not rely on the assumption, so its result stands; a recursive one must end in exactly
    // the context that was assumed.
    auto filter = [&c, tname](Escaper& e1, const Context& c1) {
      if (c1.state == State::kError) {
        return false;
      }
      if (e1.called_.count(tname) == 0) {
        return true;
      }
      return c.Eq(c1);
    };
    // Saved and restored because {{template}} nests these walks, and error messages must name the
    // tree being walked at that moment.
    const Tree* saved = tree_;
    tree_ = &t;
    auto r = EscapeListConditionally(c, t.root.get(), filter);
    tree_ = saved;
    return r;
  }

  std::pair<Context, bool> EscapeListConditionally(const Context& c, ListNode* n,
                                                   const std::function<bool(Escaper&, const Context&)>& filter) {
    // The nested Escaper starts with copies of the known results but with empty called_ and edit
    // maps, so the filter sees only what this walk did. range_ is passed as a pointer, so breaks
    // met inside still reach the enclosing loop's record.
    Escaper e1(ns_);
    e1.range_ = range_;
    e1.output_ = output_;
    e1.tree_ = tree_;
    e1.derived_ = derived_;
    Context c1 = e1.EscapeList(c, n);
    // With no filter nothing is merged and only the end context is of use; the range re-entry
    // check calls it this way.
    bool ok = filter && filter(e1, c1);
    if (ok) {
      for (auto& [k, v] : e1.output_) {
        output_[k] = v;
      }
      for (auto& [k, v] : e1.derived_) {
        derived_[k] = v;
      }
      called_.insert(e1.called_.begin(), e1.called_.end());
      for (auto& [k, v] : e1.action_edits_) {
        action_edits_[k] = v;
      }
      for (auto& [k, v] : e1.template_edits_) {
        template_edits_[k] = v;
      }
      for (auto& [k, v] : e1.text_edits_) {
        text_edits_[k] = v;
      }
    }
    return {c1, ok};
  }

  Context EscapeList(Context c, ListNode* n) {
    // A missing {{else}} arrives here as null and returns its start context, which makes
    // EscapeBranch compare the branch with skipping it.
    if (n == nullptr) {
      return c;
    }
    for (auto& m : n->nodes) {
      c = Escape(c, m.get());
      // Nodes after a {{break}} or {{continue}} in the same list cannot run, so they get no edits.
      if (c.state == State::kDead) {
        break;
      }
    }
    return c;
  }

  Context Escape(Context c, Node* n) {
    switch (n->type) {
      case NodeType::kAction:
        return EscapeAction(c, static_cast<ActionNode*>(n));
      case NodeType::kBreak:
        // The line is kept with the context because a mismatch is only found later, in JoinRange,
        // which then reports this line.
        c.node_line = static_cast<LoopControlNode*>(n)->line;
        range_->breaks.push_back(c);
        return DeadContext();
      case NodeType::kContinue:
        c.node_line = static_cast<LoopControlNode*>(n)->line;
        range_->continues.push_back(c);
        return DeadContext();
      case NodeType::kIf:
        return EscapeBranch(c, static_cast<BranchNode*>(n), "if");
      case NodeType::kRange:
        return EscapeBranch(c, static_cast<BranchNode*>(n), "range");
      case NodeType::kWith:
        return EscapeBranch(c, static_cast<BranchNode*>(n), "with");
      case NodeType::kList:
        return EscapeList(c, static_cast<ListNode*>(n));
      case NodeType::kTemplate: {
        auto* t = static_cast<TemplateNode*>(n);
        auto [c1, name] = EscapeTree(c, t->name, t->line);
        if (c1.state == State::kError && c1.err_name.empty()) {
          c1.err_name = tree_ != nullptr ? tree_->source_name : "";
        }
        // The call is redirected only if the start context needed a derived copy; otherwise it
        // keeps its name.
        if (name != t->name) {
          template_edits_[t] = name;
        }
        return c1;
      }
      case NodeType::kText:
        return EscapeText(c, static_cast<TextNode*>(n));
      default:
        return c;
    }
  }

  // A marker for "control does not get here"; Join ignores it in favour of the other branch.
  static Context DeadContext() {
    Context d;
    d.state = State::kDead;
    return d;
  }

  Context EscapeAction(Context c, ActionNode* n) {
    // A pipeline that declares a variable prints nothing, so it neither needs escapers nor moves
    // the context.
    if (!n->pipe->decl.empty()) {
      return c;
    }
    // In-between states such as kBeforeValue have no case in the switch below, so they must be
    // resolved to a concrete state first.
    c = Nudge(c);
    for (size_t pos = 0; pos < n->pipe->cmds.size(); ++pos) {
      const IdentNode* id = FirstIdent(*n->pipe->cmds[pos]);
      if (id == nullptr || (id->name != "html" && id->name != "urlquery")) {
        continue;
      }
      // A predefined escaper may only come last, where EnsurePipelineContains can merge it; {{.X |
      // html | print}} is refused. In an unquoted attribute even a final html is refused, as it
      // leaves spaces alone and a space would end the value.
      if (pos < n->pipe->cmds.size() - 1 ||
          (c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd && id->name == "html")) {
        return Err("predefined escaper \"" + id->name + "\" disallowed in template", n->line);
      }
    }
    // Escapers run in the order they are pushed: first the one for the inner language, then the
    // one for the attribute around it.
    std::vector<Esc> s;
    switch (c.state) {
      case State::kError:
        return c;
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL:
        // The position in the URL picks the escaper. At the very start, a double-quoted kURL
        // attribute gets {kURLFilter, kURLNorm, kAttr}; after the start but before the query the
        // filter falls away; in the query or fragment the list is {kURLEsc, kAttr}.
        switch (c.url_part) {
          case URLPart::kNone:
            s.push_back(Esc::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            if (c.state == State::kCSSDqStr || c.state == State::kCSSSqStr) {
              s.push_back(Esc::kCSS);
            } else {
              s.push_back(Esc::kURLNorm);
            }
            break;
          case URLPart::kQueryOrFrag:
            s.push_back(Esc::kURLEsc);
            break;
          // Comes from Join when branches end in different parts of the URL, so neither
          // normalizing nor query escaping would fit both.
          case URLPart::kUnknown:
            return Err(n->String() + " appears in an ambiguous context within a URL", n->line);
        }
        break;
      case State::kJS:
        s.push_back(Esc::kJSVal);
        // The action stands for a value, so a slash in the text after it is a division and does
        // not open a regular expression.
        c.js_ctx = JSCtx::kDivOp;
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        s.push_back(Esc::kJSStr);
        break;
      case State::kJSBqStr:
        return Err(n->String() + " appears in a JS template literal", n->line);
      case State::kJSRegexp:
        s.push_back(Esc::kJSRegexp);
        break;
      case State::kCSS:
        s.push_back(Esc::kCSSValue);
        break;
      case State::kText:
        s.push_back(Esc::kHTML);
        break;
      case State::kRCDATA:
        s.push_back(Esc::kRCDATA);
        break;
      // Plain attributes need no inner escaper; the delimiter switch below adds the one they
      // require.
      case State::kAttr:
        break;
      case State::kAttrName:
      case State::kTag:
        // Text that follows directly continues the same name, so the context stays in the name and
        // not in the tag.
        c.state = State::kAttrName;
        s.push_back(Esc::kHTMLName);
        break;
      case State::kSrcset:
        s.push_back(Esc::kSrcset);
        break;
      default:
        if (IsComment(c.state)) {
          s.push_back(Esc::kComment);
        } else {
          return Err("unexpected state " + c.String(), n->line);
        }
    }
    // A quoted value needs its quotes escaped, whereas an unquoted one also ends at a space and so
    // takes the stricter kNospace.
    switch (c.delim) {
      case Delim::kNone:
        break;
      case Delim::kSpaceOrTagEnd:
        s.push_back(Esc::kNospace);
        break;
      default:
        s.push_back(Esc::kAttr);
    }
    action_edits_[n] = std::move(s);
    return c;
  }

  // Merges the ends of two paths. Errors win so their message survives, and a dead path yields to
  // the other. Contexts that differ in one tolerable field become unknown in that field; whatever
  // cannot be reconciled becomes an error.
  static Context Join(const Context& a, const Context& b, const std::string& node_name, int line,
                      const std::string& tree_name) {
    if (a.state == State::kError) {
      return a;
    }
    if (b.state == State::kError) {
      return b;
    }
    if (a.state == State::kDead) {
      return b;
    }
    if (b.state == State::kDead) {
      return a;
    }
    if (a.Eq(b)) {
      return a;
    }
    Context c = a;
    // Copying one field from b and comparing again tests whether that field is the only
    // difference. kPreQuery against kQueryOrFrag thus gives kUnknown, which is an error only if an
    // action follows in that URL part.
    c.url_part = b.url_part;
    if (c.Eq(b)) {
      c.url_part = URLPart::kUnknown;
      return c;
    }
    c = a;
    c.js_ctx = b.js_ctx;
    if (c.Eq(b)) {
      c.js_ctx = JSCtx::kUnknown;
      return c;
    }
    // One branch may have passed through an action, which nudges the context, while the other has
    // not: after an unquoted title= one is in the value and the other still before it. The
    // recursion is entered only if nudging changed something, which keeps it from repeating
    // forever.
    Context na = Nudge(a);
    Context nb = Nudge(b);
    if (!(na.Eq(a) && nb.Eq(b))) {
      Context e = Join(na, nb, node_name, line, tree_name);
      if (e.state != State::kError) {
        return e;
      }
    }
    Context e = ErrorContext("{{" + node_name + "}} branches end in different contexts: " + a.String() + ", " +
                                 b.String(),
                             line);
    e.err_name = tree_name;
    return e;
  }

  std::string TreeName() const { return tree_ != nullptr ? tree_->source_name : ""; }

  // A body that ends in {{break}} arrives here as kDead, and the first recorded context then takes
  // its place.
  Context JoinRange(Context c0, const RangeContext& rc) {
    for (const auto& c : rc.breaks) {
      c0 = Join(c0, c, "range", c.node_line, TreeName());
      if (c0.state == State::kError) {
        c0.err_line = c.node_line;
        c0.err = "at range loop break: " + c0.err;
        return c0;
      }
    }
    for (const auto& c : rc.continues) {
      c0 = Join(c0, c, "range", c.node_line, TreeName());
      if (c0.state == State::kError) {
        c0.err_line = c.node_line;
        c0.err = "at range loop continue: " + c0.err;
        return c0;
      }
    }
    return c0;
  }

  Context EscapeBranch(const Context& c, BranchNode* n, const std::string& node_name) {
    RangeContext rc1;
    if (node_name == "range") {
      // range_ points at a local variable, so each way out of this function must set it back to
      // the outer loop first.
      rc1.outer = range_;
      range_ = &rc1;
    }
    Context c0 = EscapeList(c, n->list.get());
    if (node_name == "range") {
      if (c0.state != State::kError) {
        c0 = JoinRange(c0, rc1);
      }
      range_ = rc1.outer;
      if (c0.state == State::kError) {
        return c0;
      }
      // The second and later iterations start where the first one ended, so the body is walked
      // again from c0 and must end compatibly. Its edits are discarded, and those of the first
      // walk are the ones that count.
      RangeContext rc2;
      rc2.outer = range_;
      range_ = &rc2;
      auto [c1, ok] = EscapeListConditionally(c0, n->list.get(), nullptr);
      (void)ok;
      c0 = Join(c0, c1, node_name, n->line, TreeName());
      if (c0.state == State::kError) {
        range_ = rc2.outer;
        c0.err_line = n->line;
        c0.err = "on range loop re-entry: " + c0.err;
        return c0;
      }
      c0 = JoinRange(c0, rc2);
      range_ = rc2.outer;
      if (c0.state == State::kError) {
        return c0;
      }
    }
    // Starts from c and not from the loop's end, because {{else}} runs when the body did not.
    // Without an {{else}} this yields c, which covers a range over nothing.
    Context c1 = EscapeList(c, n->else_list.get());
    return Join(c0, c1, node_name, n->line, TreeName());
  }

  Context EscapeText(Context c, TextNode* n) {
    const std::string& s = n->text;
    // Input before this index has been copied to b or dropped. It stays 0 as long as nothing needs
    // changing, and then the node gets no edit.
    size_t written = 0;
    size_t i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, std::string_view(s).substr(i));
      size_t i1 = i + nread;
      if (c1.state == State::kError && c1.err_name.empty()) {
        c1.err_name = TreeName();
        c1.err_line = tree_ != nullptr ? LineOf(*tree_, n->pos + static_cast<int>(i)) : 0;
      }
      // Stray < characters in text become &lt;. In 1<2<b> the chunk that ends inside the tag has
      // its last < at index 3, so only the one at index 1 is replaced and the result is 1&lt;2<b>.
      if (c.state == State::kText || c.state == State::kRCDATA) {
        size_t end = i1;
        if (c1.state != c.state) {
          // Finds the < that caused the change of state by searching backwards; it is real markup
          // and must not be escaped.
          for (size_t j = end; j > i; --j) {
            if (s[j - 1] == '<') {
              end = j - 1;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          if (s[j] == '<') {
            // A doctype is also real markup although it does not change the state; its letters are
            // matched in either case, with a bounds check against the end of the text.
            bool doctype = true;
            static constexpr std::string_view kDoctype = "<!DOCTYPE";
            for (size_t k = 0; k < kDoctype.size(); ++k) {
              if (j + k >= s.size() || std::toupper(static_cast<unsigned char>(s[j + k])) != kDoctype[k]) {
                doctype = false;
                break;
              }
            }
            if (!doctype) {
              b.append(s, written, j - written);
              b += "&lt;";
              written = j + 1;
            }
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::kNone) {
        // Comments outside attributes are removed. A block comment leaves white space behind so
        // that the tokens around it do not fuse; the other kinds leave nothing.
        switch (c.state) {
          case State::kJSBlockCmt: {
            std::string_view part = std::string_view(s).substr(written, i1 - written);
            // A JS block comment containing a line terminator counts as a line break for automatic
            // semicolon insertion, so a newline must remain. U+2028 and U+2029 are line
            // terminators in JS as well.
            bool nl = part.find_first_of("\n\r") != std::string_view::npos ||
                      part.find("\xE2\x80\xA8") != std::string_view::npos ||
                      part.find("\xE2\x80\xA9") != std::string_view::npos;
            b += nl ? '\n' : ' ';
            break;
          }
          case State::kCSSBlockCmt:
            b += ' ';
            break;
          default:
            break;
        }
        written = i1;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::kNone) {
        size_t cs = i1 - 2;
        if (c1.state == State::kHTMLCmt) {
          cs -= 2;
        }
        b.append(s, written, cs - written);
        written = i1;
      }
      if (i == i1 && c.state == c1.state) {
        // cannot happen with the transition functions; stop rather than loop
        return Err("internal error: no progress escaping text", 0);
      }
      c = c1;
      i = i1;
    }
    // After an error the text stays as it was, because the walk stopped making sense midway.
    if (written != 0 && c.state != State::kError) {
      if (!IsComment(c.state) || c.delim != Delim::kNone) {
        b.append(s, written, std::string::npos);
      }
      text_edits_[n] = std::move(b);
    }
    return c;
  }

  Namespace& ns_;
  // Used only to put a source name and line into errors; null outside a template body.
  const Tree* tree_ = nullptr;
  RangeContext* range_ = nullptr;
  std::map<std::string, Tree*> derived_;
  std::set<std::string> called_;
  // Keyed by node, so walking the same body again replaces the earlier entry and does not add a
  // second set of escapers.
  std::map<ActionNode*, std::vector<Esc>> action_edits_;
  std::map<TemplateNode*, std::string> template_edits_;
  std::map<TextNode*, std::string> text_edits_;
};

// The entry name stands in if the error has no source name of its own, and the line is left out
// when it is unknown.
std::string FormatError(const Context& c, const std::string& entry) {
  std::string name = c.err_name.empty() ? entry : c.err_name;
  if (c.err_line > 0) {
    return "html/template:" + name + ":" + std::to_string(c.err_line) + ": " + c.err;
  }
  return "html/template:" + name + ": " + c.err;
}

}  // namespace

// Changes the trees in place and adds the derived ones to the same map. The result has a message
// for each template that failed; the others are unaffected by that failure.
std::map<std::string, std::string, std::less<>> EscapeTrees(TreeMap& trees) {
  Namespace ns{trees, {}, {}};
  std::vector<std::string> entries;
  // All copies are made before the first escape, since committing one entry can already edit trees
  // that later entries derive from. The names are collected separately because Commit adds to
  // trees.
  for (auto& [name, t] : trees) {
    auto copy = std::make_unique<Tree>();
    copy->name = t->name;
    copy->root = CloneAs(t->root);
    copy->source = t->source;
    copy->source_name = t->source_name;
    ns.pristine[name] = std::move(copy);
    entries.push_back(name);
  }
  std::map<std::string, std::string, std::less<>> errors;
  Escaper e(ns);
  for (const auto& name : entries) {
    // A failed walk leaves assumptions about its callees in output_; restoring this copy keeps
    // later entries from being answered with results whose edits were never applied.
    auto saved_output = e.output_;
    auto [c, dname] = e.EscapeTree(Context{}, name, 0);
    (void)dname;
    std::string err;
    if (c.state == State::kError) {
      err = FormatError(c, name);
    } else if (c.state != State::kText) {
      err = "html/template:" + name + ": ends in a non-text context: " + c.String();
    }
    if (!err.empty()) {
      errors[name] = err;
      // Rollback must come before the pool is cleared, because derived_ still points into it.
      e.Rollback();
      e.output_ = std::move(saved_output);
      ns.pool.clear();
      continue;
    }
    e.Commit();
    // Commit has already moved the accepted trees out, so this frees only the leftovers of
    // rejected passes.
    ns.pool.clear();
  }
  return errors;
}

}  // namespace spindrake::web::tmpl::internal
