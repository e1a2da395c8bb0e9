#include "shoppdf/flate.h"

#include <hpdf_objects.h>
#include <hpdf_streams.h>
#include <zlib.h>

#include <string>

namespace spindrake::shoppdf::detail {

namespace {

// The library drops a /Filter entry of a stream it is not told to
// compress itself; this writes it among the stream's keys instead.
HPDF_STATUS writeFlateFilter(HPDF_Dict, HPDF_Stream out) { return HPDF_Stream_WriteStr(out, "/Filter /FlateDecode\012"); }

}  // namespace

base::Result<std::string> Deflate(std::string_view raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK) {
    return base::Fail("pdf: cannot compress a stream");
  }
  packed.resize(size);
  return packed;
}

base::Status SetCompressed(HPDF_Dict dict, std::string_view packed) {
  if (dict == nullptr || dict->stream == nullptr) {
    return base::Fail("pdf: not a stream");
  }
  HPDF_MemStream_FreeData(dict->stream);
  if (HPDF_Stream_Write(dict->stream, reinterpret_cast<const HPDF_BYTE*>(packed.data()),
                        static_cast<HPDF_UINT>(packed.size())) != HPDF_OK) {
    return base::Fail("pdf: cannot write a stream");
  }
  dict->filter = HPDF_STREAM_FILTER_NONE;
  dict->write_fn = writeFlateFilter;
  return {};
}

base::Status SetDeflated(HPDF_Dict dict, std::string_view raw) {
  if (dict == nullptr || dict->stream == nullptr) {
    return base::Fail("pdf: not a stream");
  }
  auto packed = Deflate(raw);
  if (!packed) {
    return base::Fail(packed.error());
  }
  return SetCompressed(dict, *packed);
}

base::Status DeflateInPlace(HPDF_Dict dict) {
  if (dict == nullptr || dict->stream == nullptr) {
    return base::Fail("pdf: not a stream");
  }
  // Read to the last byte, never past it: a read past the end leaves an
  // error in the document.
  const HPDF_UINT32 total = HPDF_Stream_Size(dict->stream);
  std::string raw(total, '\0');
  if (total > 0 && HPDF_Stream_Seek(dict->stream, 0, HPDF_SEEK_SET) != HPDF_OK) {
    return base::Fail("pdf: cannot read a stream");
  }
  for (HPDF_UINT32 at = 0; at < total;) {
    HPDF_UINT n = total - at;
    if (HPDF_Stream_Read(dict->stream, reinterpret_cast<HPDF_BYTE*>(raw.data() + at), &n) != HPDF_OK || n == 0) {
      return base::Fail("pdf: cannot read a stream");
    }
    at += n;
  }
  return SetDeflated(dict, raw);
}

}  // namespace spindrake::shoppdf::detail
