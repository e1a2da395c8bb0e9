#pragma once

// The parse tree. Trees are built by the parser, annotated by the escaper
// and then only read by the executor.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/template/internal.h"

namespace spindrake::web::tmpl::internal {

enum class NodeType : uint8_t {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kChain,
  kVariable,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  kIdent,
};

struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual std::unique_ptr<Node> Clone() const = 0;
  // The node written back as template source, for error messages.
  virtual std::string String() const = 0;

  NodeType type;
  int pos;  // byte offset in the template source
};
using NodePtr = std::unique_ptr<Node>;

template <class T>
std::unique_ptr<T> CloneAs(const std::unique_ptr<T>& n) {
  if (!n) {
    return nullptr;
  }
  return std::unique_ptr<T>(static_cast<T*>(n->Clone().release()));
}

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  NodePtr Clone() const override;
  std::string String() const override;
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(int p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  NodePtr Clone() const override { return std::make_unique<TextNode>(pos, text); }
  std::string String() const override { return text; }
  std::string text;
};

struct CommandNode;

struct PipeNode : Node {
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  NodePtr Clone() const override;
  std::string String() const override;
  int line;
  bool is_assign = false;
  std::vector<std::string> decl;  // variable names, with '$'
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct CommandNode : Node {
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  NodePtr Clone() const override;
  std::string String() const override;
  std::vector<NodePtr> args;
};

struct ActionNode : Node {
  ActionNode(int p, int l) : Node(NodeType::kAction, p), line(l) {}
  NodePtr Clone() const override;
  std::string String() const override { return "{{" + pipe->String() + "}}"; }
  int line;
  std::unique_ptr<PipeNode> pipe;
  // Set by the escaper: the final command is an escaper writing straight to
  // the output.
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  NodePtr Clone() const override;
  std::string String() const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

struct Tree;

struct TemplateNode : Node {
  TemplateNode(int p, int l) : Node(NodeType::kTemplate, p), line(l) {}
  NodePtr Clone() const override;
  std::string String() const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;
  const Tree* target = nullptr;  // resolved after escaping
};

struct LoopControlNode : Node {
  LoopControlNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  NodePtr Clone() const override { return std::make_unique<LoopControlNode>(type, pos, line); }
  std::string String() const override { return type == NodeType::kBreak ? "{{break}}" : "{{continue}}"; }
  int line;
};

struct FieldNode : Node {
  FieldNode(int p, std::vector<std::string> i) : Node(NodeType::kField, p), idents(std::move(i)) {}
  NodePtr Clone() const override { return std::make_unique<FieldNode>(pos, idents); }
  std::string String() const override;
  std::vector<std::string> idents;
};

struct ChainNode : Node {
  explicit ChainNode(int p) : Node(NodeType::kChain, p) {}
  NodePtr Clone() const override;
  std::string String() const override;
  NodePtr node;
  std::vector<std::string> fields;
};

struct VariableNode : Node {
  VariableNode(int p, std::vector<std::string> i) : Node(NodeType::kVariable, p), idents(std::move(i)) {}
  NodePtr Clone() const override { return std::make_unique<VariableNode>(pos, idents); }
  std::string String() const override;
  std::vector<std::string> idents;  // idents[0] is the variable ("$x")
};

struct SimpleNode : Node {  // dot and nil
  SimpleNode(NodeType t, int p) : Node(t, p) {}
  NodePtr Clone() const override { return std::make_unique<SimpleNode>(type, pos); }
  std::string String() const override { return type == NodeType::kDot ? "." : "nil"; }
};

// bool, number and string constants; `value` borrows `json`.
struct LiteralNode : Node {
  LiteralNode(NodeType t, int p, std::string txt, Json j)
      : Node(t, p), text(std::move(txt)), json(std::move(j)) {}
  NodePtr Clone() const override { return std::make_unique<LiteralNode>(type, pos, text, json); }
  std::string String() const override { return text; }
  Value value() const { return Value::Ref(json); }
  std::string text;  // as written
  Json json;
};

enum class Builtin : uint8_t {
  kNone,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kPrintln,
  kHTML,
  kJS,
  kURLQuery,
  kCall,
  kEvalArgs,
};

struct IdentNode : Node {
  IdentNode(int p, std::string n) : Node(NodeType::kIdent, p), name(std::move(n)) {}
  NodePtr Clone() const override;
  std::string String() const override { return name; }
  std::string name;
  // Exactly one of these says what the name calls.
  const Function* fn = nullptr;
  Builtin builtin = Builtin::kNone;
  Esc esc = Esc::kNone;
};

struct Tree {
  std::string name;
  std::unique_ptr<ListNode> root;
  std::shared_ptr<const std::string> source;  // for line and column of errors
  std::string source_name;                    // the template whose text holds the tree
};

bool IsEmptyTree(const Node* n);

// Parses one source into trees by name: the source's own tree (named
// `name`) and its {{define}}s. Returns "template: NAME:LINE: ..." errors.
struct ParsedSource {
  std::vector<std::unique_ptr<Tree>> trees;
};
base::Result<ParsedSource> ParseSource(const std::string& name, std::shared_ptr<const std::string> text,
                                       const FuncMap& funcs);

using TreeMap = std::map<std::string, std::unique_ptr<Tree>, std::less<>>;

// Runs the contextual escaper over every template as an entry starting in
// HTML text: rewrites pipelines and text, adds the templates derived for
// other start contexts to `trees`, and returns the error of each entry that
// cannot be escaped (executing it reports that error).
std::map<std::string, std::string, std::less<>> EscapeTrees(TreeMap& trees);

// 1-based line and 0-based byte column of a position.
std::pair<int, int> LineCol(const std::string& text, int pos);

}  // namespace spindrake::web::tmpl::internal
