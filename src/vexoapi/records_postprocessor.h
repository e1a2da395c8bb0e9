#pragma once

// Lua post-processors: the records the engine client, the shop
// configuration and the handlers share, the engine's verdict on a script,
// and the identifying fields of a script's `post = { ... }` table.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::v1 {
class ValidatePostProcessorResponse;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// One post-processor. "is_builtin" and "built_in" are one flag under two
// keys: either one true makes both true, on reading and on writing.
struct PostProcessorRecord {
  std::string ID;
  std::string Name;
  std::string Description;
  std::int64_t APIVersion = 0;
  bool IsBuiltIn = false;
  bool BuiltIn = false;
  std::string FileExtension;  // lower case, no leading dot
  std::string BaseDialect;
  NullableMap<base::Json> Metadata;  // left out when empty
  std::string Source;                // left out when empty
  std::string SHA256;                // lower-case hex; left out when empty
  std::string UpdatedAt;             // RFC 3339; left out when empty
};

struct PostProcessorHookDoc {
  std::string Name;
  std::string Description;
  std::string Example;
};

struct PostProcessorCtxFieldDoc {
  std::string Name;
  std::string Category;
  std::string Description;
  std::string Example;
};

// Read with "posts" in place of an absent or null "post_processors".
struct PostProcessorListResponse {
  std::int64_t APIVersion = 0;
  NullableList<PostProcessorRecord> PostProcessors;
  NullableList<PostProcessorHookDoc> Hooks;
  NullableList<PostProcessorCtxFieldDoc> CtxFields;
};

struct PostProcessorUpsertRequest {
  std::string Source;
  std::string ID;  // left out when empty
};

struct PostProcessorValidateRequest {
  std::string Source;
  std::string Units;  // "mm" or "in"; left out when empty
};

// Errors and warnings are written as [] when there are none.
struct PostProcessorValidateResponse {
  bool Valid = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  NullableMap<base::Json> Metadata;  // left out when empty
  std::string PreviewFlat;
  std::string PreviewRotary;
  std::string PreviewPack;
};

// The identifying fields of a `post` table, with defaults. In memory only.
struct LuaPostMetadata {
  std::int64_t APIVersion = 1;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string FileExtension = "nc";
  std::string BaseDialect = "generic_g94";
  NullableMap<base::Json> Metadata;  // the whole table; absent when it is empty
};

// Reads the fields of a script's metadata table; a missing table, or a
// value that is not an object, gives the defaults.
LuaPostMetadata LuaPostMetadataFromMap(const base::Json& table);
LuaPostMetadata LuaPostMetadataFromMap(const NullableMap<base::Json>& table);

// The engine's verdict as a record; an absent message is an invalid script
// with no messages.
PostProcessorValidateResponse postProcessorValidateResponseFromPB(const spindrake::v1::ValidatePostProcessorResponse* msg);

const codec::RecordSpec<PostProcessorRecord>& RecordSpecOf(const PostProcessorRecord*);
const codec::RecordSpec<PostProcessorHookDoc>& RecordSpecOf(const PostProcessorHookDoc*);
const codec::RecordSpec<PostProcessorCtxFieldDoc>& RecordSpecOf(const PostProcessorCtxFieldDoc*);
const codec::RecordSpec<PostProcessorListResponse>& RecordSpecOf(const PostProcessorListResponse*);
const codec::RecordSpec<PostProcessorUpsertRequest>& RecordSpecOf(const PostProcessorUpsertRequest*);
const codec::RecordSpec<PostProcessorValidateRequest>& RecordSpecOf(const PostProcessorValidateRequest*);
const codec::RecordSpec<PostProcessorValidateResponse>& RecordSpecOf(const PostProcessorValidateResponse*);

}  // namespace spindrake::vexoapi
