// The built-in functions of the template language (except and/or, which
// short-circuit in the executor).

#include "base/gofmt.h"
#include "web/template/ast.h"
#include "web/template/builtins.h"

namespace spindrake::web::tmpl::internal {

namespace {

using base::Fail;

// The classes of value that can be compared by content. Nil, slices, maps and whatever else has no
// case in BasicKind share kInvalid, so code that meets kInvalid has to ask IsNilish or KindOf to
// tell them apart.
enum class Basic { kInvalid, kBool, kInt, kUint, kFloat, kString };

Basic BasicKind(const Value& v) {
  switch (KindOf(v)) {
    case GoKind::kBool:
      return Basic::kBool;
    case GoKind::kInt:
      return Basic::kInt;
    case GoKind::kUint:
      return Basic::kUint;
    case GoKind::kFloat:
      return Basic::kFloat;
    case GoKind::kString:
      return Basic::kString;
    default:
      return Basic::kInvalid;
  }
}

// There are two kinds of nil, the untyped kInvalid and the typed kNil. Comparison treats them
// alike, while Index, Slice and Len give them different errors.
bool IsNilish(const Value& v) {
  GoKind k = KindOf(v);
  return k == GoKind::kInvalid || k == GoKind::kNil;
}

// True as soon as `a` equals one of the values in `rest`. The values are tried in order and a type
// error ends the search, so eq 1 1 "x" is true while eq 1 "x" 1 fails.
base::Result<bool> Eq(const Value& a, Args rest) {
  if (rest.empty()) {
    return Fail("missing argument for comparison");
  }
  Basic k1 = BasicKind(a);
  for (const Value& b : rest) {
    Basic k2 = BasicKind(b);
    bool truth = false;
    if (k1 != k2) {
      // Signed and unsigned integers compare by value. The sign is tested before the cast, since
      // -1 cast to uint64_t would equal the largest unsigned number.
      if (k1 == Basic::kInt && k2 == Basic::kUint) {
        truth = IntOf(a) >= 0 && static_cast<uint64_t>(IntOf(a)) == UintOf(b);
      } else if (k1 == Basic::kUint && k2 == Basic::kInt) {
        truth = IntOf(b) >= 0 && UintOf(a) == static_cast<uint64_t>(IntOf(b));
      } else if (!IsNilish(a) && !IsNilish(b)) {
        return Fail("incompatible types for comparison");
      }
    } else {
      switch (k1) {
        case Basic::kBool:
          truth = BoolOf(a) == BoolOf(b);
          break;
        case Basic::kFloat:
          truth = FloatOf(a) == FloatOf(b);
          break;
        case Basic::kInt:
          truth = IntOf(a) == IntOf(b);
          break;
        case Basic::kUint:
          truth = UintOf(a) == UintOf(b);
          break;
        case Basic::kString:
          truth = *a.str() == *b.str();
          break;
        case Basic::kInvalid:
          // Both sides lack a basic class. Two nils are equal and a nil differs from a map or
          // slice, but two non-nil values here, such as two maps, are an error and not an
          // inequality.
          if (IsNilish(a) || IsNilish(b)) {
            truth = IsNilish(a) == IsNilish(b);
          } else if (KindOf(a) != KindOf(b)) {
            return Fail("non-comparable types " + TextForm(a) + ": " + TypeName(a) + ", " + TypeName(b) + ": " +
                        TextForm(b));
          } else {
            return Fail("non-comparable type " + TextForm(b) + ": " + TypeName(b));
          }
          break;
      }
    }
    if (truth) {
      return true;
    }
  }
  return false;
}

// Strict less-than, from which CallBuiltin derives all four orderings. Nil, slices and maps have
// no order and fail before their kinds are compared.
base::Result<bool> Lt(const Value& a, const Value& b) {
  Basic k1 = BasicKind(a);
  Basic k2 = BasicKind(b);
  if (k1 == Basic::kInvalid || k2 == Basic::kInvalid) {
    return Fail("invalid type for comparison");
  }
  if (k1 != k2) {
    if (k1 == Basic::kInt && k2 == Basic::kUint) {
      // A negative signed number is below every unsigned one; testing that first keeps the cast
      // from turning it into a huge value.
      return IntOf(a) < 0 || static_cast<uint64_t>(IntOf(a)) < UintOf(b);
    }
    if (k1 == Basic::kUint && k2 == Basic::kInt) {
      return IntOf(b) >= 0 && UintOf(a) < static_cast<uint64_t>(IntOf(b));
    }
    return Fail("incompatible types for comparison");
  }
  switch (k1) {
    // Booleans have equality but no order, so lt fails on them where eq works.
    case Basic::kBool:
      return Fail("invalid type for comparison");
    case Basic::kFloat:
      return FloatOf(a) < FloatOf(b);
    case Basic::kInt:
      return IntOf(a) < IntOf(b);
    case Basic::kString:
      return *a.str() < *b.str();
    case Basic::kUint:
      return UintOf(a) < UintOf(b);
    default:
      return Fail("invalid type for comparison");
  }
}

// Turns a template argument into an offset from 0 to `cap`, both included. The upper end is let
// through because a slice may stop at the length; Index, which reads an element, has to reject it
// itself.
base::Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x = 0;
  switch (KindOf(index)) {
    case GoKind::kInt:
      x = IntOf(index);
      break;
    case GoKind::kUint:
      // Checked before the conversion, as a larger value would come out negative and be reported
      // as a different number.
      if (UintOf(index) > static_cast<uint64_t>(INT64_MAX)) {
        return Fail("index out of range: " + std::to_string(UintOf(index)));
      }
      x = static_cast<int64_t>(UintOf(index));
      break;
    case GoKind::kInvalid:
    case GoKind::kNil:
      return Fail("cannot index slice/array with nil");
    default:
      return Fail("cannot index slice/array with type " + TypeName(index));
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    return Fail("index out of range: " + std::to_string(x));
  }
  return x;
}

// Applies the indexes from left to right, each to the result of the one before: index m "a" 2
// looks up "a" in m and then takes element 2 of what it found. With no index the item itself comes
// back. Needs at least one argument, which CheckArity ensures.
base::Result<Value> Index(Args args) {
  Value item = args[0];
  if (IsNilish(item) && KindOf(item) == GoKind::kInvalid) {
    return Fail("index of untyped nil");
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& index = args[i];
    switch (KindOf(item)) {
      case GoKind::kNil:
      case GoKind::kInvalid:
        return Fail("index of nil pointer");
      case GoKind::kSlice: {
        const Json& arr = *item.json();
        auto x = IndexArg(index, arr.size());
        if (!x) {
          return Fail(x.error());
        }
        // IndexArg accepts x equal to the size, which is one past the last element.
        if (static_cast<size_t>(*x) >= arr.size()) {
          return Fail("index out of range: " + std::to_string(*x));
        }
        item = item.Child(arr[static_cast<size_t>(*x)]);
        break;
      }
      case GoKind::kString: {
        std::string_view s = *item.str();
        auto x = IndexArg(index, s.size());
        if (!x) {
          return Fail(x.error());
        }
        if (static_cast<size_t>(*x) >= s.size()) {
          return Fail("index out of range: " + std::to_string(*x));
        }
        // Indexing a string gives a byte as a number, not a character. Going through unsigned char
        // keeps it in 0 to 255, so byte 0xE9 gives 233 and not a negative number.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(*x)])));
        break;
      }
      case GoKind::kMap: {
        auto key = index.str();
        // A map key has to be a plain string; a string whose trust() is set is turned down with
        // the same type error as a number.
        if (!key || index.trust()) {
          if (IsNilish(index)) {
            return Fail("value is nil; should be of type string");
          }
          return Fail("value has type " + TypeName(index) + "; should be string");
        }
        const Json& obj = *item.json();
        auto it = obj.find(*key);
        // A missing key is no error and yields null.
        item = it == obj.end() ? Value::Null() : item.Child(*it);
        break;
      }
      default:
        return Fail("can't index item of type " + TypeName(item));
    }
  }
  return item;
}

// Takes an item and up to three bounds: start, end and capacity. slice "hello" 1 3 gives "el". The
// third bound is checked against the end but does not change the result, and strings do not accept
// it.
base::Result<Value> Slice(Args args) {
  const Value& item = args[0];
  if (KindOf(item) == GoKind::kInvalid) {
    return Fail("slice of untyped nil");
  }
  size_t nidx = args.size() - 1;
  if (nidx > 3) {
    return Fail("too many slice indexes: " + std::to_string(nidx));
  }
  size_t len = 0;
  GoKind k = KindOf(item);
  if (k == GoKind::kString) {
    if (nidx == 3) {
      return Fail("cannot 3-index slice a string");
    }
    len = item.str()->size();
  } else if (k == GoKind::kSlice) {
    len = item.json()->size();
  } else {
    return Fail("can't slice item of type " + TypeName(item));
  }
  // Bounds that are left out default to the whole item: start 0, end and capacity at the length.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < nidx; ++i) {
    auto x = IndexArg(args[i + 1], len);
    if (!x) {
      return Fail(x.error());
    }
    idx[i] = *x;
  }
  // Each bound was checked only against the length so far. Without this order check, the
  // difference taken below could be negative and become a huge size_t.
  if (idx[0] > idx[1]) {
    return Fail("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  }
  if (nidx == 3 && idx[1] > idx[2]) {
    return Fail("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  }
  if (k == GoKind::kString) {
    return Value(std::string(item.str()->substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
  }
  const Json& arr = *item.json();
  // The elements are copied into a new array, so the result does not depend on the source staying
  // alive.
  Json out = Json::array();
  for (int64_t i = idx[0]; i < idx[1]; ++i) {
    out.push_back(arr[static_cast<size_t>(i)]);
  }
  return Value(std::move(out));
}

// A string's length counts bytes, so a two-byte UTF-8 letter counts as 2. Both kinds of nil are
// errors here, not length 0.
base::Result<Value> Len(const Value& v) {
  switch (KindOf(v)) {
    case GoKind::kString:
      return Value(static_cast<int64_t>(v.str()->size()));
    case GoKind::kSlice:
    case GoKind::kMap:
      return Value(static_cast<int64_t>(v.json()->size()));
    case GoKind::kNil:
      return Fail("len of nil pointer");
    case GoKind::kInvalid:
      return Fail("len of untyped nil");
    default:
      return Fail("len of type " + TypeName(v));
  }
}

}  // namespace

// Has to pass before CallBuiltin runs, because that function reads args[0] and args[1] without
// looking at the size. Built-ins under the default case, such as print, take any number of
// arguments, including none.
std::optional<std::string> CheckArity(Builtin b, size_t n) {
  auto exact = [&](size_t want) -> std::optional<std::string> {
    if (n != want) {
      return "want " + std::to_string(want) + " got " + std::to_string(n);
    }
    return std::nullopt;
  };
  auto at_least = [&](size_t want) -> std::optional<std::string> {
    if (n < want) {
      return "want at least " + std::to_string(want) + " got " + std::to_string(n);
    }
    return std::nullopt;
  };
  switch (b) {
    case Builtin::kNot:
    case Builtin::kLen:
      return exact(1);
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return exact(2);
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kIndex:
    case Builtin::kSlice:
    // One argument is enough here for eq; Eq itself then reports the missing value to compare
    // with.
    case Builtin::kEq:
    case Builtin::kPrintf:
    case Builtin::kCall:
      return at_least(1);
    default:
      return std::nullopt;
  }
}

// Runs one built-in on arguments that are already evaluated. Failures come back as error results,
// and kAnd, kOr and kNone end in the "unknown built-in" error.
base::Result<Value> CallBuiltin(Builtin b, Args args) {
  switch (b) {
    case Builtin::kNot:
      return Value(!Truth(args[0]));
    case Builtin::kLen:
      return Len(args[0]);
    case Builtin::kIndex:
      return Index(args);
    case Builtin::kSlice:
      return Slice(args);
    case Builtin::kEq: {
      auto r = Eq(args[0], args.subspan(1));
      if (!r) {
        return Fail(r.error());
      }
      return Value(*r);
    }
    case Builtin::kNe: {
      auto r = Eq(args[0], args.subspan(1));
      if (!r) {
        return Fail(r.error());
      }
      return Value(!*r);
    }
    case Builtin::kLt:
    // ge is the negation of lt, so one comparison serves both.
    case Builtin::kGe: {
      auto r = Lt(args[0], args[1]);
      if (!r) {
        return Fail(r.error());
      }
      return Value(b == Builtin::kLt ? *r : !*r);
    }
    case Builtin::kLe:
    // le means less or equal, and equality is tested only if less-than was false. gt is the
    // negation: for gt 3 3, Lt is false, Eq is true, le becomes true and the answer is false.
    case Builtin::kGt: {
      auto r = Lt(args[0], args[1]);
      if (!r) {
        return Fail(r.error());
      }
      bool le = *r;
      if (!le) {
        auto e = Eq(args[0], args.subspan(1));
        if (!e) {
          return Fail(e.error());
        }
        le = *e;
      }
      return Value(b == Builtin::kLe ? le : !le);
    }
    case Builtin::kPrint:
      return Value(Sprint(args));
    case Builtin::kPrintln:
      return Value(Sprintln(args));
    case Builtin::kPrintf: {
      auto f = args[0].str();
      if (!f) {
        if (IsNilish(args[0])) {
          return Fail("value is nil; should be of type string");
        }
        return Fail("value has type " + TypeName(args[0]) + "; should be string");
      }
      return Value(Sprintf(*f, args.subspan(1)));
    }
    case Builtin::kHTML: {
      std::string out;
      AppendHTMLEscape(out, EvalArgs(args));
      return Value(std::move(out));
    }
    case Builtin::kJS: {
      std::string out;
      AppendJSEscape(out, EvalArgs(args));
      return Value(std::move(out));
    }
    case Builtin::kURLQuery:
      return Value(base::QueryEscape(EvalArgs(args)));
    case Builtin::kEvalArgs:
      // A single plain string is returned as it is; anything else, including a string with trust()
      // set, is formatted into a new plain string.
      if (args.size() == 1 && KindOf(args[0]) == GoKind::kString && !args[0].trust()) {
        return args[0];
      }
      return Value(Sprint(args));
    case Builtin::kCall: {
      const Function* fn = args[0].func();
      if (fn == nullptr) {
        if (IsNilish(args[0])) {
          return Fail("call of nil");
        }
        return Fail("non-function of type " + TypeName(args[0]));
      }
      // The function is args[0] itself, so the callee receives only what follows it.
      return (*fn)(args.subspan(1));
    }
    default:
      return Fail("unknown built-in");
  }
}

}  // namespace spindrake::web::tmpl::internal
