#pragma once

// The small torch paths the stand-in cuts: per enabled feature of a solid,
// a pierce point, the lead-in, the cut (kerf-compensated) and the lead-out,
// built from the feature's cut preview and its lead settings. Coordinates
// are the engine's: x along the stock in mm, and s round the tube in
// degrees, or across a sheet in mm.

#include <string>
#include <vector>

#include "base/json.h"

namespace spindrake::standin {

struct PathPoint {
  double x = 0;
  double s = 0;
  // A point reached along an arc about (cx, cs) from the point before it;
  // a full circle ends where it starts. Arcs are circles on the surface
  // (in surface millimetres), which is what a round hole is.
  bool arc = false;
  bool ccw = false;
  double cx = 0;
  double cs = 0;
};

struct FeaturePath {
  std::string id;
  std::string type;
  PathPoint pierce;
  std::vector<PathPoint> lead_in;  // from the pierce to the start of the cut
  std::vector<PathPoint> cut;
  std::vector<PathPoint> lead_out;
  bool hole = false;  // an inner contour: the torch holds its height there
};

// True for a sheet job: a 2D vector session, or a solid of flat stock.
bool IsFlatSolid(const base::Json& detail, const base::Json& solid);

// Surface millimetres per unit of s: the stock's girth over 360 on a tube,
// 1 on a sheet.
double SurfaceMmPerS(const base::Json& stock, bool flat);

// The paths of the enabled features of `solid`, moved by (dx, ds).
// `omit_first_start_cut` leaves out a leading 90-degree start cut.
std::vector<FeaturePath> SolidPaths(const base::Json& solid, bool flat, double kerf_mm, bool omit_first_start_cut,
                                    double dx = 0, double ds = 0);

// The length of a path's cut in surface millimetres, and the area it
// encloses when it closes (0 for an open cut).
struct CutGeometry {
  double length_mm = 0;
  double enclosed_mm2 = 0;
};
CutGeometry CutGeometryOf(const FeaturePath& path, double mm_per_s);

}  // namespace spindrake::standin
