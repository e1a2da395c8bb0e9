// The executor: walks an escaped tree with JSON data and writes the output.

#include <array>

#include "web/template/builtins.h"
#include "web/template/set_impl.h"

namespace spindrake::web::tmpl::internal {

namespace {

// Deep enough for real page nesting, shallow enough for a thread's stack.
constexpr int kMaxDepth = 1000;

// How a walk ended. kBreak and kContinue travel up through WalkList until Iterate and WalkRange
// take them; kError ends the whole run, with the message already stored in err_.
enum class Flow : uint8_t { kNormal, kBreak, kContinue, kError };

// Argument storage for a call without heap use in the common case.
class ArgBuf {
 public:
  void push_back(Value v) {
    if (n_ < inline_.size()) {
      inline_[n_++] = std::move(v);
      return;
    }
    // The seventh push switches to the vector: the six inline values are copied in first so that
    // the arguments stay contiguous and in order. After that n_ is past the inline size, so later
    // pushes land in heap_ and span() reads from there.
    if (heap_.empty()) {
      heap_.assign(inline_.begin(), inline_.end());
    }
    heap_.push_back(std::move(v));
    ++n_;
  }
  Args span() const {
    if (n_ <= inline_.size()) {
      return Args(inline_.data(), n_);
    }
    return Args(heap_.data(), heap_.size());
  }
  size_t size() const { return n_; }

 private:
  std::array<Value, 6> inline_;
  std::vector<Value> heap_;
  size_t n_ = 0;
};

const IdentNode* FirstIdentOf(const CommandNode& cmd) {
  if (cmd.args[0]->type == NodeType::kIdent) {
    return static_cast<const IdentNode*>(cmd.args[0].get());
  }
  return nullptr;
}

std::string FieldTypeName(const Value& v) {
  if (v.kind() == Value::Kind::kJson) {
    return "interface {}";
  }
  return TypeName(v);
}

// Runs one tree and the templates it calls. The Walk methods write output and return a Flow; the
// Eval methods fill an out parameter and return false on failure. Variables of all active
// templates share one stack, vars_, where base_ marks the start of the current template's part.
// Scopes end by cutting the stack back to a remembered size.
class Executor {
 public:
  Executor(const Set::Impl& set, std::string& out) : set_(set), out_(out) { vars_.reserve(16); }

  // Call it once per Executor, since "$" is pushed and not popped.
  base::Status Run(const Tree& t, const Value& dot) {
    tree_ = &t;
    vars_.push_back({"$", dot});
    if (WalkList(dot, *t.root) == Flow::kError) {
      return base::Fail(err_);
    }
    return {};
  }

 private:
  // The name is a view of the declaring pipe's text or of the literal "$", so the trees have to
  // outlive the run.
  struct Var {
    std::string_view name;
    Value value;
  };

  // Returns false so that a bool method can end by returning this call. The position comes from
  // at_, the node marked last, looked up in the source of tree_; the two must belong to the same
  // template or line and column mean nothing. Lines count from 1, columns from 0.
  bool Errorf(const std::string& msg) {
    std::string loc = tree_->source_name;
    if (at_ != nullptr) {
      auto [line, col] = LineCol(*tree_->source, at_->pos);
      loc += ":" + std::to_string(line) + ":" + std::to_string(col);
    }
    std::string text = "template: " + loc + ": executing \"" + tree_->name + "\"";
    if (at_ != nullptr) {
      text += " at <" + at_->String() + ">";
    }
    err_ = base::Error(text + ": " + msg);
    return false;
  }

  Flow WalkList(const Value& dot, const ListNode& list) {
    for (const auto& n : list.nodes) {
      Flow f = Walk(dot, *n);
      if (f != Flow::kNormal) {
        return f;
      }
    }
    return Flow::kNormal;
  }

  Flow Walk(const Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::kText:
        out_ += static_cast<const TextNode&>(n).text;
        return Flow::kNormal;
      case NodeType::kAction:
        return WalkAction(dot, static_cast<const ActionNode&>(n)) ? Flow::kNormal : Flow::kError;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode&>(n));
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode&>(n));
      case NodeType::kTemplate:
        return WalkTemplate(dot, static_cast<const TemplateNode&>(n));
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kList:
        return WalkList(dot, static_cast<const ListNode&>(n));
      default:
        at_ = &n;
        Errorf("unknown node");
        return Flow::kError;
    }
  }

  bool WalkAction(const Value& dot, const ActionNode& a) {
    const PipeNode& p = *a.pipe;
    if (p.decl.empty()) {
      // An action ending in an escaper writes its value straight out.
      const CommandNode& last = *p.cmds.back();
      const IdentNode* id = FirstIdentOf(last);
      // Shortcut for a pipeline such as .x | html: the stages before the escaper are evaluated and
      // its output is appended to out_ without a temporary string. The escaper must stand alone,
      // have a stage before it to supply the value, and not be a function from the caller's map,
      // which may share its name with a built-in.
      if (id != nullptr && last.args.size() == 1 && p.cmds.size() > 1 && id->fn == nullptr) {
        Esc esc = id->esc;
        if (esc == Esc::kNone && id->builtin == Builtin::kHTML) {
          esc = Esc::kPredefHTML;
        } else if (esc == Esc::kNone && id->builtin == Builtin::kURLQuery) {
          esc = Esc::kPredefURLQuery;
        }
        if (esc != Esc::kNone) {
          Value v;
          if (!EvalCmds(dot, p, p.cmds.size() - 1, v)) {
            return false;
          }
          ApplyEscaper(esc, v, out_);
          return true;
        }
      }
    }
    Value v;
    if (!EvalPipeline(dot, p, v)) {
      return false;
    }
    if (p.decl.empty()) {
      PrintValue(v);
    }
    return true;
  }

  void PrintValue(const Value& v) {
    if (v.missing()) {
      if (set_.mode == Mode::kText) {
        out_ += "<no value>";
      }
      return;
    }
    if (auto s = v.str()) {
      out_ += *s;
      return;
    }
    AppendTextForm(out_, v);
  }

  Flow WalkIfOrWith(const Value& dot, const BranchNode& b) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone afterwards. With $x at slot 1 the mark is 2: an inner $x := 5 goes to slot
    // 2 and is cut off, while $x = 5 changes slot 1 and survives.
    size_t mark = vars_.size();
    Value v;
    if (!EvalPipeline(dot, *b.pipe, v)) {
      return Flow::kError;
    }
    Flow f = Flow::kNormal;
    if (Truth(v)) {
      f = b.type == NodeType::kWith ? WalkList(v, *b.list) : WalkList(dot, *b.list);
    } else if (b.else_list) {
      f = WalkList(dot, *b.else_list);
    }
    vars_.resize(mark);
    return f;
  }

  // One iteration of a range; false stops the loop (break or error).
  bool Iterate(const BranchNode& r, size_t mark, const Value& index, const Value& elem, Flow& f) {
    size_t ndecl = r.pipe->decl.size();
    if (ndecl > 0) {
      vars_[vars_.size() - 1].value = elem;
    }
    if (ndecl > 1) {
      vars_[vars_.size() - 2].value = index;
    }
    f = WalkList(elem, *r.list);
    // Drops what the body declared, but keeps loop variables declared by the pipeline, which lie
    // below mark.
    vars_.resize(mark);
    // A continue has done its job by ending the body early, so the loop goes on; kBreak and kError
    // are left in f for WalkRange.
    if (f == Flow::kContinue) {
      f = Flow::kNormal;
    }
    return f == Flow::kNormal;
  }

  Flow WalkRange(const Value& dot, const BranchNode& r) {
    at_ = &r;
    // There are two cut points: outer excludes variables the range pipeline declares and is used
    // when the loop is done, mark includes them and is used after each iteration.
    size_t outer = vars_.size();
    Value val;
    if (!EvalPipeline(dot, *r.pipe, val)) {
      return Flow::kError;
    }
    size_t mark = vars_.size();
    Flow f = Flow::kNormal;
    bool ran = false;
    switch (KindOf(val)) {
      case GoKind::kSlice: {
        const Json& arr = *val.json();
        int64_t i = 0;
        for (const auto& e : arr) {
          ran = true;
          if (!Iterate(r, mark, Value(i), val.Child(e), f)) {
            break;
          }
          ++i;
        }
        break;
      }
      case GoKind::kMap: {
        const Json& obj = *val.json();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
          ran = true;
          if (!Iterate(r, mark, val.ChildString(it.key()), val.Child(it.value()), f)) {
            break;
          }
        }
        break;
      }
      // Missing and null data count as an empty collection, so the else branch runs.
      case GoKind::kInvalid:
      case GoKind::kNil:
        break;
      default: {
        at_ = &r;
        std::string s;
        AppendTextForm(s, val);
        Errorf("range can't iterate over " + s);
        vars_.resize(outer);
        return Flow::kError;
      }
    }
    if (f == Flow::kError) {
      vars_.resize(outer);
      return f;
    }
    if (!ran && r.else_list) {
      // A break or continue in the else branch belongs to an enclosing range, so f is passed up
      // unchanged. The parser agrees: it lowers range_depth_ before reading the else list.
      f = WalkList(dot, *r.else_list);
      vars_.resize(outer);
      return f;
    }
    // Reached after a break too, which ends here and is not passed on.
    vars_.resize(outer);
    return Flow::kNormal;
  }

  Flow WalkTemplate(const Value& dot, const TemplateNode& t) {
    at_ = &t;
    if (t.target == nullptr) {
      Errorf("template \"" + t.name + "\" not defined");
      return Flow::kError;
    }
    // Stops templates that call themselves without end. depth_ is 0 in the top tree, so 1000
    // nested calls run and the next one fails.
    if (depth_ >= kMaxDepth) {
      Errorf("exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
      return Flow::kError;
    }
    Value next;
    // Without a pipeline the callee gets no value as its dot. The evaluation has to come before
    // base_ moves, as it uses the caller's variables.
    if (t.pipe && !EvalPipeline(dot, *t.pipe, next)) {
      return Flow::kError;
    }
    const Tree* saved_tree = tree_;
    size_t saved_base = base_;
    size_t saved_size = vars_.size();
    // From here the callee sees just its own variables, because lookups stop at base_, where its
    // "$" is stored. With 3 variables on the stack, base_ becomes 3 and the caller's slots 0 to 2
    // are out of reach.
    base_ = vars_.size();
    vars_.push_back({"$", next});
    tree_ = t.target;
    ++depth_;
    Flow f = WalkList(next, *t.target->root);
    --depth_;
    tree_ = saved_tree;
    vars_.resize(saved_size);
    base_ = saved_base;
    return f == Flow::kError ? Flow::kError : Flow::kNormal;
  }

  bool EvalPipeline(const Value& dot, const PipeNode& p, Value& result) {
    if (!EvalCmds(dot, p, p.cmds.size(), result)) {
      return false;
    }
    // All names get the pipeline's result: with := they go on the stack in the order written, with
    // = an existing slot is changed.
    for (const auto& name : p.decl) {
      if (p.is_assign) {
        if (!SetVar(name, result)) {
          return false;
        }
      } else {
        vars_.push_back({name, result});
      }
    }
    return true;
  }

  bool EvalCmds(const Value& dot, const PipeNode& p, size_t count, Value& value) {
    value = Value();
    for (size_t i = 0; i < count; ++i) {
      // A separate variable is needed because value, the previous stage's result, is still read as
      // the final argument while this command runs. A later stage gets that pointer even if the
      // result was no value, so it still counts as an argument.
      Value next;
      if (!EvalCommand(dot, *p.cmds[i], i == 0 ? nullptr : &value, next)) {
        return false;
      }
      // A nil interface read from data is no value from here on.
      if (const Json* j = next.json(); j != nullptr && j->is_null()) {
        next = Value();
      }
      value = std::move(next);
    }
    return true;
  }

  // Searches from the newest entry down to base_, so the innermost variable of that name is
  // changed and a caller's variables are never touched. An undeclared name can get this far
  // because the parser accepts it on the left of =.
  bool SetVar(std::string_view name, const Value& v) {
    for (size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) {
        vars_[i - 1].value = v;
        return true;
      }
    }
    return Errorf("undefined variable: " + std::string(name));
  }

  // The pointer is into vars_ and goes stale as soon as something is pushed there. EvalVariable is
  // done with it before that: it copies the value or walks its fields, and neither evaluates a
  // pipeline.
  const Value* VarRef(std::string_view name) {
    for (size_t i = vars_.size(); i > base_; --i) {
      if (vars_[i - 1].name == name) {
        return &vars_[i - 1].value;
      }
    }
    Errorf("undefined variable: " + std::string(name));
    return nullptr;
  }

  // A piped value counts as an argument too, so 1 | (.x) fails just like (.x) 1.
  bool NotAFunction(const std::vector<NodePtr>& args, const Value* final) {
    if (args.size() > 1 || final != nullptr) {
      return Errorf("can't give argument to non-function " + args[0]->String());
    }
    return true;
  }

  bool EvalCommand(const Value& dot, const CommandNode& cmd, const Value* final, Value& out) {
    const Node& first = *cmd.args[0];
    switch (first.type) {
      case NodeType::kField:
        at_ = &first;
        return EvalFieldChain(dot, dot, static_cast<const FieldNode&>(first).idents, 0, cmd.args.size() > 1 || final,
                              out);
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(first), cmd.args.size() > 1 || final, out);
      case NodeType::kIdent:
        return EvalFunction(dot, static_cast<const IdentNode&>(first), cmd, cmd.args, final, out);
      case NodeType::kPipe:
        if (!NotAFunction(cmd.args, final)) {
          return false;
        }
        return EvalPipeline(dot, static_cast<const PipeNode&>(first), out);
      case NodeType::kVariable:
        return EvalVariable(dot, static_cast<const VariableNode&>(first), cmd.args.size() > 1 || final, out);
      default:
        break;
    }
    at_ = &first;
    if (!NotAFunction(cmd.args, final)) {
      return false;
    }
    switch (first.type) {
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        out = static_cast<const LiteralNode&>(first).value();
        return true;
      case NodeType::kDot:
        out = dot;
        return true;
      case NodeType::kNil:
        return Errorf("nil is not a command");
      default:
        return Errorf("can't evaluate command " + first.String());
    }
  }

  bool EvalChain(const Value& dot, const ChainNode& chain, bool has_args, Value& out) {
    at_ = &chain;
    if (chain.node->type == NodeType::kNil) {
      return Errorf("indirection through explicit nil in " + chain.String());
    }
    Value recv;
    if (!EvalArg(dot, *chain.node, recv)) {
      return false;
    }
    at_ = &chain;
    return EvalFieldChain(dot, recv, chain.fields, 0, has_args, out);
  }

  bool EvalVariable(const Value& dot, const VariableNode& v, bool has_args, Value& out) {
    at_ = &v;
    const Value* val = VarRef(v.idents[0]);
    if (val == nullptr) {
      return false;
    }
    if (v.idents.size() == 1) {
      if (has_args) {
        return Errorf("can't give argument to non-function " + v.String());
      }
      out = *val;
      return true;
    }
    return EvalFieldChain(dot, *val, v.idents, 1, has_args, out);
  }

  bool EvalFieldChain(const Value& /*dot*/, const Value& receiver, const std::vector<std::string>& idents,
                      size_t from, bool has_args, Value& out) {
    size_t n = idents.size();
    // Fast path for a JSON object: j follows the keys inside the document and one Value is built
    // at the end. With .a.b, an absent a gives no value and success at once, while {"a": null}
    // finds null in the first round and fails on b in the second.
    if (const Json* j = receiver.json(); j != nullptr && j->is_object()) {
      // Walk JSON objects without intermediate values.
      for (size_t i = from; i < n; ++i) {
        if (j->is_object()) {
          if (i + 1 == n && has_args) {
            return Errorf(idents[i] + " is not a method but has arguments");
          }
          auto it = j->find(idents[i]);
          if (it == j->end()) {
            out = Value();
            return true;
          }
          j = &*it;
          continue;
        }
        if (j->is_null()) {
          return Errorf("nil pointer evaluating interface {}." + idents[i]);
        }
        return Errorf("can't evaluate field " + idents[i] + " in type interface {}");
      }
      out = receiver.Child(*j);
      return true;
    }
    Value cur = receiver;
    for (size_t i = from; i + 1 < n; ++i) {
      Value next;
      if (!EvalField(idents[i], false, cur, next)) {
        return false;
      }
      cur = std::move(next);
    }
    return EvalField(idents[n - 1], has_args, cur, out);
  }

  bool EvalField(const std::string& name, bool has_args, const Value& recv, Value& out) {
    switch (KindOf(recv)) {
      // A field of no value is again no value, so a chain on missing data ends quietly, whereas
      // null below is an error.
      case GoKind::kInvalid:
        out = Value();
        return true;
      case GoKind::kMap: {
        if (has_args) {
          return Errorf(name + " is not a method but has arguments");
        }
        const Json& obj = *recv.json();
        auto it = obj.find(name);
        if (it == obj.end()) {
          out = Value();
        } else {
          out = recv.Child(*it);
        }
        return true;
      }
      case GoKind::kNil:
        return Errorf("nil pointer evaluating interface {}." + name);
      default:
        return Errorf("can't evaluate field " + name + " in type " + FieldTypeName(recv));
    }
  }

  bool EvalArg(const Value& dot, const Node& n, Value& out) {
    at_ = &n;
    switch (n.type) {
      case NodeType::kDot:
        out = dot;
        return true;
      case NodeType::kNil:
        out = Value::Null();
        return true;
      case NodeType::kField:
        return EvalFieldChain(dot, dot, static_cast<const FieldNode&>(n).idents, 0, false, out);
      case NodeType::kVariable:
        return EvalVariable(dot, static_cast<const VariableNode&>(n), false, out);
      case NodeType::kPipe:
        return EvalPipeline(dot, static_cast<const PipeNode&>(n), out);
      case NodeType::kIdent: {
        // A bare function name used as an argument is a call without arguments, so in print f the
        // function f runs first.
        static const std::vector<NodePtr> kNoArgs;
        const auto& id = static_cast<const IdentNode&>(n);
        return EvalFunction(dot, id, n, kNoArgs, nullptr, out);
      }
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode&>(n), false, out);
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        out = static_cast<const LiteralNode&>(n).value();
        return true;
      default:
        return Errorf("can't handle " + n.String() + " for arg");
    }
  }

  // `args` holds the identifier first, as in a command; it may be empty
  // when the identifier stands alone as an argument.
  bool EvalFunction(const Value& dot, const IdentNode& id, const Node& at, const std::vector<NodePtr>& args,
                    const Value* final, Value& out) {
    size_t first_arg = args.empty() ? 0 : 1;
    if (id.builtin == Builtin::kAnd || id.builtin == Builtin::kOr) {
      size_t n = args.size() - first_arg + (final != nullptr ? 1 : 0);
      if (n < 1) {
        at_ = &at;
        return Errorf("wrong number of args for " + id.name + ": want at least 1 got 0");
      }
      // The truth value that decides the result: true for or, false for and. Arguments are
      // evaluated one at a time and the first match is returned as it is, so later ones don't run.
      // The call or "" "x" tests "", goes on and returns "x"; and 0 (f) returns 0 without calling
      // f.
      bool want = id.builtin == Builtin::kOr;
      Value v;
      for (size_t i = first_arg; i < args.size(); ++i) {
        if (!EvalArg(dot, *args[i], v)) {
          return false;
        }
        if (Truth(v) == want) {
          out = std::move(v);
          return true;
        }
      }
      // The piped value comes last and is the result if nothing before it decided, whatever its
      // truth.
      if (final != nullptr) {
        v = *final;
      }
      out = std::move(v);
      return true;
    }
    ArgBuf argv;
    for (size_t i = first_arg; i < args.size(); ++i) {
      Value v;
      if (!EvalArg(dot, *args[i], v)) {
        return false;
      }
      argv.push_back(std::move(v));
    }
    if (final != nullptr) {
      argv.push_back(*final);
    }
    // Evaluating the arguments moved at_; errors from here on are about the call itself.
    at_ = &at;
    if (id.esc != Esc::kNone) {
      std::string s;
      Args a = argv.span();
      if (a.size() == 1) {
        ApplyEscaper(id.esc, a[0], s);
      } else {
        // Several arguments, or none, are first joined into one string, since an escaper takes a
        // single value.
        ApplyEscaper(id.esc, Value(Sprint(a)), s);
      }
      out = Value(std::move(s));
      return true;
    }
    if (id.fn != nullptr) {
      auto r = (*id.fn)(argv.span());
      if (!r) {
        return Errorf("error calling " + id.name + ": " + r.error().message());
      }
      out = std::move(*r);
      return true;
    }
    if (auto bad = CheckArity(id.builtin, argv.size())) {
      return Errorf("wrong number of args for " + id.name + ": " + *bad);
    }
    auto r = CallBuiltin(id.builtin, argv.span());
    if (!r) {
      return Errorf("error calling " + id.name + ": " + r.error().message());
    }
    out = std::move(*r);
    return true;
  }

  const Set::Impl& set_;
  std::string& out_;
  const Tree* tree_ = nullptr;
  const Node* at_ = nullptr;
  std::vector<Var> vars_;
  size_t base_ = 0;
  int depth_ = 0;
  base::Error err_;
};

}  // namespace

// On failure out keeps whatever was appended before the error, so a caller that wants all or
// nothing must discard it.
base::Status ExecuteTree(const Set::Impl& set, const Tree& tree, const Value& dot, std::string& out) {
  Executor e(set, out);
  return e.Run(tree, dot);
}

}  // namespace spindrake::web::tmpl::internal
