// Stock metrics and the tracing of a sheet remnant from a photo over gRPC
// (GeometryService).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/base64.h"
#include "vexoapi/grpc_geometry.h"
#include "vexoapi/grpc_wrappers.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_stock_metrics.h"

namespace spindrake::vexoapi {

namespace pb = spindrake::v1;

namespace {

// The engine reads width x height gray bytes; more than one message can
// carry is refused here rather than by the transport.
constexpr std::int64_t kMaxPhotoPixels = 64LL * 1024 * 1024;

// Turns a fault in the caller's photo into a 400 INVALID_ARGUMENT error, so that it reads as a bad
// request and not as a failed engine call. ExtractRemnantFromPhoto uses it for each of its own
// checks on size and pixels.
base::Error BadPhoto(std::string message) {
  APIError e;
  e.StatusCode = 400;
  e.Code = "INVALID_ARGUMENT";
  e.ErrorType = "INVALID_ARGUMENT";
  e.Message = std::move(message);
  return ToError(std::move(e));
}

// Sums the cross products of neighbouring points and halves the absolute value, so the outline may
// run in either direction. A 100 x 50 rectangle from the origin sums to 10000 and gives 5000.
// Fewer than three points enclose nothing and give 0.
double ShoelaceArea(const std::vector<RemnantPointDTO>& pts) {
  if (pts.size() < 3) {
    return 0;
  }
  double sum = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const RemnantPointDTO& a = pts[i];
    // The modulo joins the last point back to the first, so the outline need not repeat its
    // starting point.
    const RemnantPointDTO& b = pts[(i + 1) % pts.size()];
    sum += a.X * b.Y - a.Y * b.X;
  }
  return std::abs(sum) / 2;
}

}  // namespace

base::Result<std::string> decodeBase64Pixels(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // Only a prefix that mentions base64 is cut off: "data:image/png;base64,AAEC" leaves "AAEC",
  // which decodes to the bytes 0, 1, 2. With any other prefix the whole text, comma included, goes
  // to the decoder.
  if (size_t comma = t.find(','); comma != std::string_view::npos) {
    std::string prefix(t.substr(0, comma));
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix.find("base64") != std::string::npos) {
      t = base::TrimSpace(t.substr(comma + 1));
    }
  }
  if (t.empty()) {
    return base::Fail("gray_base64 is required");
  }
  auto bytes = base::Base64Decode(t);
  if (!bytes) {
    return base::Fail(base::Wrapf(bytes.error(), "decode gray_base64 pixels: {}"));
  }
  return bytes;
}

std::pair<double, double> polygonBBoxSize(const std::vector<RemnantPointDTO>& pts) {
  if (pts.empty()) {
    return {0, 0};
  }
  // The extremes start from the first point, not from zero, so a shape away from the origin keeps
  // its true size: x from 200 to 500 gives 300, not 500. The empty check above must come first.
  double minx = pts[0].X, maxx = pts[0].X, miny = pts[0].Y, maxy = pts[0].Y;
  for (const RemnantPointDTO& p : pts) {
    minx = std::min(minx, p.X);
    maxx = std::max(maxx, p.X);
    miny = std::min(miny, p.Y);
    maxy = std::max(maxy, p.Y);
  }
  return {maxx - minx, maxy - miny};
}

base::Result<ExtractRemnantPhotoResponse> decodeRemnantResult(std::string_view result_json) {
  std::string_view text = base::TrimSpace(result_json);
  if (text.empty()) {
    return base::Fail("ExtractRemnantFromPhoto returned empty result_json");
  }
  // The corners stay undecoded JSON because their shape is settled further down. In the numbers, 0
  // stands for missing, which the fallbacks below rely on.
  struct Raw {
    base::Json corners;
    NullableList<RemnantPointDTO> boundary;
    NullableList<std::vector<RemnantPointDTO>> voids;
    double area = 0, width = 0, height = 0, span_w = 0, span_h = 0;
  } raw;
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) {
    return base::Fail(base::Errorf("decode ExtractRemnantFromPhoto result_json: {}",
                                   doc ? std::string("result is not a JSON object") : doc.error().message()));
  }
  // An absent or null key counts as success and leaves the default in place; only a value that is
  // present but does not decode is an error.
  auto field = [&](const char* key, auto& out) -> base::Status {
    if (auto it = doc->find(key); it != doc->end() && !it->is_null()) {
      return DecodeValue(*it, out);
    }
    return {};
  };
  // All seven fields are decoded while the list is built, before the loop looks at the first
  // status. When several fail, the one listed first is reported.
  for (auto s : {field("sheet_boundary", raw.boundary), field("sheet_voids", raw.voids),
                 field("usable_area_mm2", raw.area), field("width_mm", raw.width), field("height_mm", raw.height),
                 field("span_width_mm", raw.span_w), field("span_height_mm", raw.span_h)}) {
    if (!s) {
      return base::Fail(base::Wrapf(s.error(), "decode ExtractRemnantFromPhoto result_json: {}"));
    }
  }
  if (auto it = doc->find("detected_corners_px"); it != doc->end()) {
    raw.corners = *it;
  }

  ExtractRemnantPhotoResponse out;
  // Starts with an empty list, so a result without corners yields a list with nothing in it and
  // not an unset field.
  out.DetectedCornersPx.emplace();
  if (!raw.corners.is_null()) {
    std::vector<double> flat;
    // The flat form is tried first, then the nested one, and both end up flat: [[1,2],[3,4]]
    // becomes 1, 2, 3, 4. If neither fits, the error of the nested attempt is returned.
    if (auto s = DecodeValue(raw.corners, flat); s) {
      out.DetectedCornersPx = std::move(flat);
    } else {
      std::vector<std::vector<double>> pairs;
      if (auto s2 = DecodeValue(raw.corners, pairs); !s2) {
        return base::Fail(base::Wrapf(s2.error(), "decode detected_corners_px: {}"));
      }
      for (const auto& p : pairs) {
        out.DetectedCornersPx->insert(out.DetectedCornersPx->end(), p.begin(), p.end());
      }
    }
  }
  // Both outline fields are always given a value here, since the code below dereferences them
  // without checking.
  out.SheetBoundary = raw.boundary.value_or(std::vector<RemnantPointDTO>{});
  out.SheetVoids = raw.voids.value_or(std::vector<std::vector<RemnantPointDTO>>{});
  // A positive width_mm wins over span_width_mm, and the height is settled in the same way. Each
  // axis is decided separately.
  out.WidthMm = raw.width > 0 ? raw.width : raw.span_w;
  out.HeightMm = raw.height > 0 ? raw.height : raw.span_h;
  // The boundary's box fills just the axis that is still missing. With a width of 1200 from the
  // span, no height, and boundary points from y 0 to 800, the result is 1200 x 800.
  if ((out.WidthMm <= 0 || out.HeightMm <= 0) && !out.SheetBoundary->empty()) {
    auto [w, h] = polygonBBoxSize(*out.SheetBoundary);
    if (out.WidthMm <= 0) {
      out.WidthMm = w;
    }
    if (out.HeightMm <= 0) {
      out.HeightMm = h;
    }
  }
  out.UsableAreaMm2 = raw.area;
  // The area is computed only when the engine gave none and the boundary has at least three
  // points. A 1000 x 500 sheet with one 100 x 100 void gives 500000 - 10000 = 490000.
  if (raw.area <= 0 && out.SheetBoundary->size() >= 3) {
    double area = ShoelaceArea(*out.SheetBoundary);
    for (const auto& v : *out.SheetVoids) {
      area -= ShoelaceArea(v);
    }
    // If the voids take up the whole sheet or more, the engine's own figure stands and no negative
    // area is reported.
    if (area > 0) {
      out.UsableAreaMm2 = area;
    }
  }
  return out;
}

base::Result<std::vector<StockGeometryTelemetry>> GRPCEngineTransport::EvaluateStockMetrics(
    const VexoClient& c, const base::Ctx& ctx, const std::vector<StockMetricsRequestItem>& items) const {
  // Nothing to measure is answered before the stubs are looked up, so an empty list succeeds even
  // on a client without gRPC.
  if (items.empty()) {
    return std::vector<StockGeometryTelemetry>{};
  }
  auto stubs = grpcw::Stubs(c, "EvaluateStockMetrics requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  // The items are converted once, outside the call; the lambda copies them into a request of its
  // own each time it is invoked.
  std::vector<pb::StockMetricsRequestItem> converted;
  converted.reserve(items.size());
  for (const StockMetricsRequestItem& it : items) {
    converted.push_back(ToProto(it));
  }
  auto reply = grpcw::DirectCall<pb::EvaluateStockMetricsResponse>(
      c, ctx, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::EvaluateStockMetricsResponse* out) {
        pb::EvaluateStockMetricsRequest req;
        for (const auto& m : converted) {
          *req.add_items() = m;
        }
        return s.Geometry->EvaluateStockMetrics(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  // Results carry no identifier and belong to the items by position, so a shorter or longer reply
  // is refused as a whole.
  if (static_cast<size_t>(reply->items_size()) != items.size()) {
    return base::Fail(
        fmt::format("stock metrics response count mismatch: got {}, want {}", reply->items_size(), items.size()));
  }
  std::vector<StockGeometryTelemetry> out;
  out.reserve(items.size());
  for (const auto& m : reply->items()) {
    out.push_back({.CrossSectionAreaMm2 = m.cross_section_area_mm2(),
                   .NetVolumeMm3 = m.net_volume_mm3(),
                   .SurfacePerimeterMm = m.surface_perimeter_mm(),
                   .NetFlatAreaMm2 = m.net_flat_area_mm2()});
  }
  return out;
}

namespace {

// Pixels per mm of a remnant photo. Four placed corners with the real
// distances they span give it (the mean of the two edges along each axis
// over its span, the two axes averaged); the page's own figure is only a
// placeholder then. Otherwise the given scale, or the photo's width over
// the span width when none is given.
std::optional<double> remnantPhotoScale(const ExtractRemnantPhotoRequest& in) {
  const std::vector<double>& c = in.ManualCornersPx;
  // Eight numbers are four x, y pairs in the order TL, TR, BR, BL, as the edges below take them.
  // Example: horizontal edges of 2000 and 1800 px over 1000 mm give 1.9, vertical edges of 1000 px
  // each over 500 mm give 2.0, and the scale is 1.95.
  if (c.size() == 8 && in.SpanWidthMm > 0 && in.SpanHeightMm > 0) {
    auto edge = [&](int a, int b) { return std::hypot(c[2 * b] - c[2 * a], c[2 * b + 1] - c[2 * a + 1]); };
    const double alongX = (edge(0, 1) + edge(3, 2)) / 2 / in.SpanWidthMm;  // TL-TR and BL-BR
    const double alongY = (edge(0, 3) + edge(1, 2)) / 2 / in.SpanHeightMm;  // TL-BL and TR-BR
    const double scale = (alongX + alongY) / 2;
    // Corners that all lie on one point give 0, and extreme values may not stay finite; such a
    // scale is dropped and the given one is considered instead.
    if (std::isfinite(scale) && scale > 0) {
      return scale;
    }
  }
  std::optional<double> px_per_mm = in.PxPerMm;
  // A given scale of zero or less is treated like none. A photo 4000 px wide over a 2000 mm span
  // then gives 2 px per mm. If that fails too, the caller's value is returned as it came.
  if ((!px_per_mm || *px_per_mm <= 0) && in.SpanWidthMm > 0) {
    double scale = static_cast<double>(in.Width) / in.SpanWidthMm;
    if (std::isfinite(scale) && scale > 0) {
      px_per_mm = scale;
    }
  }
  return px_per_mm;
}

}  // namespace

// Checks the photo's size and bytes before anything is sent, builds the request with the scale
// from remnantPhotoScale, and hands the reply's JSON to decodeRemnantResult, which fills in
// missing measures.
base::Result<ExtractRemnantPhotoResponse> GRPCEngineTransport::ExtractRemnantFromPhoto(
    const VexoClient& c, const base::Ctx& ctx, const ExtractRemnantPhotoRequest& in) const {
  auto stubs = grpcw::Stubs(c, "ExtractRemnantFromPhoto requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  if (in.Width <= 0 || in.Height <= 0) {
    return base::Fail(BadPhoto("width and height must be positive non-zero integers"));
  }
  // Dividing the limit by the height avoids a product that could overflow; the height is known to
  // be positive by now. At a height of 8000 the widest photo allowed is 8388 px. This also keeps
  // the products below in range and the later casts to 32 bits lossless.
  if (in.Width > std::numeric_limits<std::uint32_t>::max() || in.Height > std::numeric_limits<std::uint32_t>::max() ||
      in.Width > kMaxPhotoPixels / in.Height) {
    return base::Fail(BadPhoto(fmt::format("photo of {}x{} pixels is larger than {} pixels", in.Width, in.Height,
                                           kMaxPhotoPixels)));
  }
  auto pixels = decodeBase64Pixels(in.GrayBase64);
  if (!pixels) {
    return base::Fail(BadPhoto(pixels.error().message()));
  }
  // The engine reads exactly width x height bytes.
  if (static_cast<std::int64_t>(pixels->size()) != in.Width * in.Height) {
    return base::Fail(BadPhoto(fmt::format("gray_base64 holds {} bytes, want width x height = {}", pixels->size(),
                                           in.Width * in.Height)));
  }
  std::optional<double> px_per_mm = remnantPhotoScale(in);
  pb::ExtractRemnantFromPhotoRequest req;
  // The bytes are moved into the request, so the length check has to come before this line and
  // pixels must not be read after it.
  req.set_grayscale_pixels(std::move(*pixels));
  req.set_width(static_cast<std::uint32_t>(in.Width));
  req.set_height(static_cast<std::uint32_t>(in.Height));
  // Each optional setting is copied only if the caller gave it, so an explicit false or 0 is
  // passed on while an absent one is not set at all.
  if (in.AutoFiducials) {
    req.set_auto_fiducials(*in.AutoFiducials);
  }
  if (in.ManualThreshold) {
    req.set_manual_threshold(static_cast<std::int32_t>(*in.ManualThreshold));
  }
  if (in.SteelIsBright) {
    req.set_steel_is_bright(*in.SteelIsBright);
  }
  if (in.EdgeMarginMm) {
    req.set_edge_margin_mm(*in.EdgeMarginMm);
  }
  if (in.VoidMarginMm) {
    req.set_void_margin_mm(*in.VoidMarginMm);
  }
  if (in.MinVoidAreaMm2) {
    req.set_min_void_area_mm2(*in.MinVoidAreaMm2);
  }
  if (in.SimplifyEpsilonMm) {
    req.set_simplify_epsilon_mm(*in.SimplifyEpsilonMm);
  }
  if (px_per_mm) {
    req.set_px_per_mm(*px_per_mm);
  }
  // The corners and spans as placed: an engine that reads them rectifies the
  // photo by them; one that does not still gets their scale above.
  if (in.ManualCornersPx.size() == 8) {
    for (double v : in.ManualCornersPx) {
      req.add_manual_corners_px(v);
    }
  }
  if (in.SpanWidthMm > 0) {
    req.set_span_width_mm(in.SpanWidthMm);
  }
  if (in.SpanHeightMm > 0) {
    req.set_span_height_mm(in.SpanHeightMm);
  }
  auto reply = grpcw::DirectCall<pb::ExtractRemnantFromPhotoResponse>(
      c, ctx, *stubs,
      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ExtractRemnantFromPhotoResponse* out) {
        return s.Geometry->ExtractRemnantFromPhoto(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return decodeRemnantResult(reply->result_json());
}

}  // namespace spindrake::vexoapi
