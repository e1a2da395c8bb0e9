#!/usr/bin/env bash
# The class-size check on small headers of its own, with a bound of 3: what
# counts as a public member function and what does not.
set -uo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/app"
failures=0

expect() {  # expect <want-status> <want-text> <what>   (header in $tmp/src/app/a.h)
  local out status
  out=$(python3 "$check" "$tmp" 3 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || [[ "$out" != *"$2"* ]]; then
    echo "FAIL: $3: status $status, output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

# Four public functions, one with an inline body, one static, one template.
cat > "$tmp/src/app/a.h" <<'CPP'
#pragma once
#include <functional>
namespace x {
class Big {
 public:
  static Big Make();
  int a() const { return n_ + 1; }
  template <class T>
  T b(T v) const;
  void c(std::function<void(int)> f = {});
 private:
  int n_ = 0;
};
}
CPP
expect 1 "src/app/a.h:4: class Big declares 4 public member functions (at most 3)" "four public functions"

# Constructors, destructor, operators, deleted functions, private and
# protected functions, data members (callables too), aliases and friends are
# not counted; a struct is public until it says otherwise.
cat > "$tmp/src/app/a.h" <<'CPP'
#pragma once
#include <functional>
#include <string>
struct Small {
  explicit Small(int n) : n_(n) {}
  ~Small();
  Small(const Small&) = delete;
  Small& operator=(const Small&) = delete;
  bool operator==(const Small&) const = default;
  void removed() = delete;
  using Fn = std::function<void(int)>;
  friend void swap(Small&, Small&);
  Fn onChange{};
  std::function<int(std::string)> parse = [](std::string s) { return int(s.size()); };
  int one();
  int two();
  int three();  // "int four();" in a comment is not code
 protected:
  int hidden();
 private:
  int n_;
  int alsoHidden() { return n_; }
};
CPP
expect 0 "no class of src/app declares more than 3" "what is not counted"

# A nested class counts on its own, not in the class around it.
cat > "$tmp/src/app/a.h" <<'CPP'
#pragma once
class Outer {
 public:
  struct Deps {
    int a();
    int b();
    int c();
    int d();
  };
  int one();
};
CPP
expect 1 "class Deps declares 4 public member functions" "a nested class counted on its own"
out=$(python3 "$check" "$tmp" 3 2>&1)
if [[ "$out" == *"class Outer"* ]]; then
  echo "FAIL: the nested class's functions counted in the outer one: $out"
  failures=$((failures + 1))
fi

if ((failures)); then
  exit 1
fi
echo "class size check: all cases pass"
