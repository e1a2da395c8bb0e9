/*
 * Turns an SQL text and its arguments into a bound statement in one call, passing the first
 * failure back as it is.
 */
#pragma once

// Prepare-bind-run helpers shared by the store areas.

#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace spindrake::shopconfig {

template <class... Args>
base::Result<base::sqlite::Statement> Prep(base::sqlite::Database& db, std::string_view sql, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  // With no arguments BindAll is not called at all, so plain SQL needs no placeholders.
  if constexpr (sizeof...(Args) > 0) {
    if (auto b = st->BindAll(args...); !b) {
      return base::Fail(b.error());
    }
  }
  return st;
}

template <class... Args>
base::Status ExecSQL(base::sqlite::Database& db, std::string_view sql, const Args&... args) {
  auto st = Prep(db, sql, args...);
  if (!st) {
    return base::Fail(st.error());
  }
  return st->Exec();
}

}  // namespace spindrake::shopconfig
