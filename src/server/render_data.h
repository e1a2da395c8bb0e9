#pragma once

// The page data handed to templates, and the one place that completes it
// before every render.
//
// A view-model map is a JSON object of keys a page reads ("Solids",
// "Settings", ...); records inside it are in their JSON forms. A record
// passed to a template on its own (a bend setup card, a pack) is wrapped in
// PageRecord and goes through untouched. The JSON itself is only named
// here, so that the handler areas that render need not compile it.

#include <memory>

#include "base/json_fwd.h"

namespace spindrake::server {

struct PageRecord {
  explicit PageRecord(base::Json record);
  PageRecord(PageRecord&&) noexcept;
  PageRecord& operator=(PageRecord&&) noexcept;
  ~PageRecord();

  std::unique_ptr<base::Json> value;  // never null
};

// A view-model map or a record, as a template's data; either converts to
// it, so that a handler hands its map or record straight to render.
class PageData {
 public:
  PageData(base::Json map);
  PageData(PageRecord record);
  PageData(PageData&&) noexcept;
  PageData& operator=(PageData&&) noexcept;
  ~PageData();

  bool isRecord() const { return record_; }
  // The map or the record; what the template reads.
  const base::Json& value() const { return *value_; }
  base::Json& value() { return *value_; }

 private:
  std::unique_ptr<base::Json> value_;  // never null
  bool record_ = false;
};

// Completes a view-model map in place without overwriting what the handler
// set: build identity, flags, unit system, active solid and its stock,
// settings with their defaults, chuck limits and the grouped part list.
// Anything else is left as it is. Never fails.
void prepareRenderData(PageData& data);
void prepareRenderData(base::Json& data);

}  // namespace spindrake::server
