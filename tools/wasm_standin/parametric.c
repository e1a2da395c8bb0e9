// Flat parametric parts of the stand-in geometry module: a small catalogue
// in the module's shape and a plate preview drawn from the main
// dimensions. The real module knows many more shapes; these few show every
// field type and show-when rule of the wizard.

#include "json_scan.h"
#include "standin.h"
#include "standin_math.h"

// Answers with a fixed JSON catalogue of part kinds, and turns a request naming a kind and its
// params into the members of a JSON reply holding an SVG preview. The request is read in place:
// the kind picks the overall width and height, a size that is not positive ends the reply with an
// error, and otherwise background, outline, holes and labels are appended to the caller's Out in
// that order. Nothing is kept between calls. The kind and key strings in the catalogue are the
// ones the drawing code looks up, so rename them in both places.
static const char catalog[] =
    "{\"ok\":true,"
    "\"categories\":[{\"id\":\"plates\",\"label\":\"Plates\"},{\"id\":\"flanges\",\"label\":\"Flanges & Rings\"},"
    "{\"id\":\"tabs\",\"label\":\"Tabs & Brackets\"},{\"id\":\"gussets\",\"label\":\"Gussets\"}],"
    "\"thicknessPresets\":[{\"label\":\"10 ga (3.42 mm)\",\"mm\":3.416},{\"label\":\"3/16\\\" (4.76 mm)\",\"mm\":4.763},"
    "{\"label\":\"1/4\\\" (6.35 mm)\",\"mm\":6.35},{\"label\":\"3/8\\\" (9.53 mm)\",\"mm\":9.525},"
    "{\"label\":\"1/2\\\" (12.7 mm)\",\"mm\":12.7}],"
    "\"order\":[\"rectangle\",\"baseplate\",\"circle\",\"round_flange\",\"l_bracket_flat\",\"chassis_tab\",\"gusset\"],"
    "\"templates\":["
    "{\"kind\":\"rectangle\",\"mode\":\"2d\",\"category\":\"plates\",\"title\":\"Rectangle Plate\","
    "\"subtitle\":\"Plain blank with optional corner radius\",\"defaultName\":\"Plate_1\",\"hasScribeLines\":false,"
    "\"defaults\":{\"width_mm\":152.4,\"height_mm\":101.6,\"corner_radius_mm\":0},"
    "\"fields\":[{\"key\":\"width_mm\",\"label\":\"Width\",\"type\":\"len\",\"min\":5},"
    "{\"key\":\"height_mm\",\"label\":\"Height\",\"type\":\"len\",\"min\":5},"
    "{\"key\":\"corner_radius_mm\",\"label\":\"Corner radius\",\"type\":\"len\",\"min\":0}]},"
    "{\"kind\":\"baseplate\",\"mode\":\"2d\",\"category\":\"plates\",\"title\":\"Column Baseplate\","
    "\"subtitle\":\"Square plate with anchor holes\",\"defaultName\":\"Baseplate_1\",\"hasScribeLines\":true,"
    "\"defaults\":{\"width_mm\":254,\"height_mm\":254,\"hole_diameter_mm\":20.6,\"edge_inset_mm\":38.1,"
    "\"hole_pattern\":\"corners\",\"grid_cols\":3,\"grid_rows\":3,\"center_mark\":true},"
    "\"fields\":[{\"key\":\"width_mm\",\"label\":\"Width\",\"type\":\"len\",\"min\":25},"
    "{\"key\":\"height_mm\",\"label\":\"Height\",\"type\":\"len\",\"min\":25},"
    "{\"key\":\"hole_diameter_mm\",\"label\":\"Hole diameter\",\"type\":\"len\",\"min\":1},"
    "{\"key\":\"edge_inset_mm\",\"label\":\"Edge inset\",\"type\":\"len\",\"min\":1},"
    "{\"key\":\"hole_pattern\",\"label\":\"Hole pattern\",\"type\":\"select\",\"options\":["
    "{\"value\":\"corners\",\"label\":\"4 corners\"},{\"value\":\"grid\",\"label\":\"Grid\"},{\"value\":\"none\",\"label\":\"None\"}]},"
    "{\"key\":\"grid_cols\",\"label\":\"Grid columns\",\"type\":\"int\",\"min\":2,\"max\":12},"
    "{\"key\":\"grid_rows\",\"label\":\"Grid rows\",\"type\":\"int\",\"min\":2,\"max\":12},"
    "{\"key\":\"center_mark\",\"label\":\"Scribe centre mark\",\"type\":\"bool\"}]},"
    "{\"kind\":\"circle\",\"mode\":\"2d\",\"category\":\"flanges\",\"title\":\"Round Disc\","
    "\"subtitle\":\"Solid disc blank\",\"defaultName\":\"Disc_1\",\"hasScribeLines\":false,"
    "\"defaults\":{\"diameter_mm\":101.6},"
    "\"fields\":[{\"key\":\"diameter_mm\",\"label\":\"Diameter\",\"type\":\"len\",\"min\":5}]},"
    "{\"kind\":\"round_flange\",\"mode\":\"2d\",\"category\":\"flanges\",\"title\":\"Bolted Flange\","
    "\"subtitle\":\"Ring with a bolt circle\",\"defaultName\":\"Flange_1\",\"hasScribeLines\":false,"
    "\"defaults\":{\"od_mm\":152.4,\"bore_mm\":60.3,\"bolt_circle_mm\":120.6,\"bolt_count\":4,\"bolt_hole_mm\":15.9},"
    "\"fields\":[{\"key\":\"od_mm\",\"label\":\"Outside diameter\",\"type\":\"len\",\"min\":20},"
    "{\"key\":\"bore_mm\",\"label\":\"Bore\",\"type\":\"len\",\"min\":0},"
    "{\"key\":\"bolt_circle_mm\",\"label\":\"Bolt circle\",\"type\":\"len\",\"min\":0},"
    "{\"key\":\"bolt_count\",\"label\":\"Bolts\",\"type\":\"int\",\"min\":0,\"max\":24},"
    "{\"key\":\"bolt_hole_mm\",\"label\":\"Bolt hole\",\"type\":\"len\",\"min\":1}]},"
    "{\"kind\":\"l_bracket_flat\",\"mode\":\"2d\",\"category\":\"tabs\",\"title\":\"L-Bracket Blank\","
    "\"subtitle\":\"Flat pattern of a bent angle bracket\",\"defaultName\":\"L_Bracket_1\",\"hasScribeLines\":true,"
    "\"defaults\":{\"leg_a_mm\":101.6,\"leg_b_mm\":76.2,\"width_mm\":50.8,\"thickness_mm\":6.35,\"hole_diameter_mm\":10.3},"
    "\"fields\":[{\"key\":\"leg_a_mm\",\"label\":\"Leg A\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"leg_b_mm\",\"label\":\"Leg B\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"width_mm\",\"label\":\"Width\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"thickness_mm\",\"label\":\"Material thickness\",\"type\":\"len\",\"min\":0.5},"
    "{\"key\":\"hole_diameter_mm\",\"label\":\"Hole diameter\",\"type\":\"len\",\"min\":0}]},"
    "{\"kind\":\"chassis_tab\",\"mode\":\"2d\",\"category\":\"tabs\",\"title\":\"Chassis Tab\","
    "\"subtitle\":\"Weld-on tab with a row of holes\",\"defaultName\":\"Tab_1\",\"hasScribeLines\":false,"
    "\"defaults\":{\"width_mm\":50.8,\"height_mm\":63.5,\"hole_diameter_mm\":12.7,\"hole_count\":1,\"hole_spacing_mm\":25.4},"
    "\"fields\":[{\"key\":\"width_mm\",\"label\":\"Width\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"height_mm\",\"label\":\"Height\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"hole_diameter_mm\",\"label\":\"Hole diameter\",\"type\":\"len\",\"min\":1},"
    "{\"key\":\"hole_count\",\"label\":\"Holes\",\"type\":\"int\",\"min\":0,\"max\":6},"
    "{\"key\":\"hole_spacing_mm\",\"label\":\"Hole spacing\",\"type\":\"len\",\"min\":1}]},"
    "{\"kind\":\"gusset\",\"mode\":\"2d\",\"category\":\"gussets\",\"title\":\"Corner Gusset\","
    "\"subtitle\":\"Triangle with a clipped corner\",\"defaultName\":\"Gusset_1\",\"hasScribeLines\":false,"
    "\"defaults\":{\"leg_a_mm\":101.6,\"leg_b_mm\":101.6,\"chamfer_mm\":19.05},"
    "\"fields\":[{\"key\":\"leg_a_mm\",\"label\":\"Leg A\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"leg_b_mm\",\"label\":\"Leg B\",\"type\":\"len\",\"min\":10},"
    "{\"key\":\"chamfer_mm\",\"label\":\"Corner clip\",\"type\":\"len\",\"min\":0}]}"
    "]}";

// Length leaves out the terminating zero byte. The text is static, so the caller must not free or
// change it.
const char *parametric_catalog(u32 *len) {
  *len = sizeof catalog - 1;
  return catalog;
}

// Borrows the Json, which must outlive it; here both live on the stack of one call.
typedef struct {
  const Json *j;
  // Index of the params object in the text, or NONE. js_get hands NONE on, so a request without
  // params still draws from the fallbacks.
  u32 params;
} Req;

// A missing key and a value that is not a number both give the fallback: "width_mm":"50" is a
// string, so it is ignored. The catalogue's min and max are not applied here, so a caller must
// handle zero, negative and huge values itself.
static double param(const Req *r, const char *key, double fallback) {
  return js_num_or(r->j, js_get(r->j, r->params, key), fallback);
}

// Attributes use single quotes so the markup needs no escaping inside the
// JSON string it travels in.
static void circle(Out *o, double cx, double cy, double r, const char *cls) {
  // Takes a radius, while the params hold diameters, so callers halve them. The class is written
  // unescaped and must be free of quotes.
  out_str(o, "<circle class='");
  out_str(o, cls);
  out_str(o, "' cx='");
  out_num(o, cx);
  out_str(o, "' cy='");
  out_num(o, cy);
  out_str(o, "' r='");
  out_num(o, r);
  out_str(o, "'/>");
}

// Appends one path command. Only x and y need a space between them, because the next command
// letter ends the number before it.
static void point(Out *o, char cmd, double x, double y) {
  out_char(o, cmd);
  out_num(o, x);
  out_char(o, ' ');
  out_num(o, y);
}

// Writes a dimension in mm, centred on x. The position and font size are in drawing units, which
// are mm of the part as well.
static void label(Out *o, const char *dim, double x, double y, double size, double value) {
  out_str(o, "<text class='dim' data-dim='");
  out_str(o, dim);
  out_str(o, "' x='");
  out_num(o, x);
  out_str(o, "' y='");
  out_num(o, y);
  out_str(o, "' font-size='");
  out_num(o, size);
  out_str(o, "' fill='#c9d1d9' text-anchor='middle'>");
  out_num(o, value);
  out_str(o, " mm</text>");
}

// Writes the members of a generate_svg answer (without the braces).
void parametric_svg_members(Out *o, const char *text, u32 len) {
  Json j = {text, len};
  // If the text is empty or not an object, every lookup below yields NONE and the reply is a plain
  // 152.4 by 101.6 rectangle, not an error.
  u32 root = js_skip(&j, 0);
  Req r = {&j, js_get(&j, root, "params")};
  u32 kind = js_get(&j, root, "kind");
  double w, h;
  // The kind is tested twice, here for the size and further down for the shape, so a new kind
  // needs a branch in both chains.
  int round_part = js_str_eq(&j, kind, "circle") || js_str_eq(&j, kind, "round_flange");
  if (js_str_eq(&j, kind, "circle")) {
    w = h = param(&r, "diameter_mm", 101.6);
  } else if (js_str_eq(&j, kind, "round_flange")) {
    w = h = param(&r, "od_mm", 152.4);
  } else if (js_str_eq(&j, kind, "l_bracket_flat")) {
    // The bracket is drawn unfolded with its legs end to end: 101.6 + 76.2 gives a blank 177.8
    // wide.
    w = param(&r, "leg_a_mm", 101.6) + param(&r, "leg_b_mm", 76.2);
    h = param(&r, "width_mm", 50.8);
  } else if (js_str_eq(&j, kind, "gusset")) {
    w = param(&r, "leg_a_mm", 101.6);
    h = param(&r, "leg_b_mm", 101.6);
  } else {
    // Rectangle, baseplate and chassis_tab come here, and so does a kind that is missing or
    // unknown, which is then drawn as a plain rectangle.
    w = param(&r, "width_mm", js_str_eq(&j, kind, "baseplate") ? 254 : 152.4);
    h = param(&r, "height_mm", js_str_eq(&j, kind, "baseplate") ? 254 : 101.6);
  }
  // Written as a negation so that NaN is refused too. This has to come before the first output,
  // since the reply starts with either ok false or ok true.
  if (!(w > 0) || !(h > 0)) {
    out_str(o, "\"ok\":false,\"error\":{\"code\":\"invalid_params\",\"message\":\"Plate dimensions must be greater than zero\"}");
    return;
  }
  // Margin and text grow with the longer side, so small and large parts look alike. For 152.4 by
  // 101.6 the margin is 18.288 and the view 188.976 by 138.176, starting at -18.288 on both axes.
  double pad = (w > h ? w : h) * 0.12;
  double font = (w > h ? w : h) / 18;
  out_str(o, "\"ok\":true,\"boundsMm\":{\"widthMm\":");
  out_num(o, w);
  out_str(o, ",\"heightMm\":");
  out_num(o, h);
  // Opens a JSON string that stays open until the quote after the closing svg tag. One drawing
  // unit is one mm, so part coordinates go in unscaled, with y pointing down.
  out_str(o, "},\"svg\":\"<svg xmlns='http://www.w3.org/2000/svg' viewBox='");
  out_num(o, -pad);
  out_char(o, ' ');
  out_num(o, -pad);
  out_char(o, ' ');
  out_num(o, w + 2 * pad);
  out_char(o, ' ');
  out_num(o, h + 2 * pad);
  out_str(o, "'><rect class='bg' x='");
  out_num(o, -pad);
  out_str(o, "' y='");
  out_num(o, -pad);
  out_str(o, "' width='");
  out_num(o, w + 2 * pad);
  out_str(o, "' height='");
  out_num(o, h + 2 * pad);
  out_str(o, "' fill='#0d1117'/><g fill='none' stroke='#58a6ff' stroke-width='1.5' vector-effect='non-scaling-stroke'>");
  if (round_part) {
    // Width and height are equal for round parts, so half the width is both centre and radius.
    circle(o, w / 2, h / 2, w / 2, "outline");
    if (js_str_eq(&j, kind, "round_flange")) {
      double bore = param(&r, "bore_mm", 60.3);
      double bc = param(&r, "bolt_circle_mm", 120.6);
      double hole = param(&r, "bolt_hole_mm", 15.9);
      // The count is cut to a whole number. Zero or less skips the loop, which also keeps the
      // division by n from seeing zero.
      int n = (int)param(&r, "bolt_count", 4);
      if (bore > 0) { circle(o, w / 2, h / 2, bore / 2, "hole"); }
      for (int i = 0; i < n && i < 64; i++) {
        // Bolts start at the right and are spread evenly. With 4 bolts on a 120.6 circle in a
        // 152.4 flange, the first is at 136.5, 76.2 and the second at 76.2, 136.5, below the
        // centre.
        double a = 2 * PI * i / n;
        circle(o, w / 2 + bc / 2 * cos_d(a), h / 2 + bc / 2 * sin_d(a), hole / 2, "hole");
      }
    }
  } else if (js_str_eq(&j, kind, "gusset") || js_str_eq(&j, kind, "l_bracket_flat")) {
    out_str(o, "<path class='outline' d='");
    if (js_str_eq(&j, kind, "gusset")) {
      double c = param(&r, "chamfer_mm", 19.05);
      point(o, 'M', 0, 0);
      point(o, 'L', w, 0);
      // The clip takes the same length off both sides: with 101.6 legs and 19.05 it runs from
      // 101.6, 82.55 to 82.55, 101.6.
      point(o, 'L', w, h - c);
      point(o, 'L', w - c, h);
      point(o, 'L', 0, h);
    } else {
      double leg = param(&r, "leg_a_mm", 101.6);
      point(o, 'M', 0, 0);
      point(o, 'L', w, 0);
      point(o, 'L', w, h);
      point(o, 'L', 0, h);
      // Ends the outline and starts a second, dashed path for the bend, which lies where leg A
      // ends. The path is left open for the shared ending below.
      out_str(o, "Z' stroke='#58a6ff'/><path class='bend' stroke-dasharray='4 3' d='");
      point(o, 'M', leg, 0);
      point(o, 'L', leg, h);
    }
    // Finishes whichever path is open, the gusset's outline or the bracket's bend line.
    out_str(o, "Z'/>");
  } else {
    out_str(o, "<rect class='outline' x='0' y='0' width='");
    out_num(o, w);
    out_str(o, "' height='");
    out_num(o, h);
    double rr = param(&r, "corner_radius_mm", 0);
    // The height attribute still lacks its closing quote here; either the rx text or the tag's
    // ending supplies it. SVG uses rx for both radii when ry is absent.
    if (rr > 0) {
      out_str(o, "' rx='");
      out_num(o, rr);
    }
    out_str(o, "'/>");
    if (js_str_eq(&j, kind, "baseplate")) {
      u32 pattern = js_get(&j, r.params, "hole_pattern");
      double d = param(&r, "hole_diameter_mm", 20.6);
      double inset = param(&r, "edge_inset_mm", 38.1);
      // Anything but "grid", including a missing pattern, gives two by two, the four corners;
      // "none" is sorted out below.
      int cols = js_str_eq(&j, pattern, "grid") ? (int)param(&r, "grid_cols", 3) : 2;
      int rows = js_str_eq(&j, pattern, "grid") ? (int)param(&r, "grid_rows", 3) : 2;
      if (!js_str_eq(&j, pattern, "none")) {
        for (int cx = 0; cx < cols && cx < 32; cx++) {
          for (int cy = 0; cy < rows && cy < 32; cy++) {
            // Spreads hole centres between the insets: 254 wide with inset 38.1 and 3 columns
            // gives 38.1, 127 and 215.9. A single column is centred, which avoids dividing by
            // zero.
            double x = cols > 1 ? inset + (w - 2 * inset) * cx / (cols - 1) : w / 2;
            double y = rows > 1 ? inset + (h - 2 * inset) * cy / (rows - 1) : h / 2;
            circle(o, x, y, d / 2, "hole");
          }
        }
      }
    } else if (js_str_eq(&j, kind, "chassis_tab")) {
      int n = (int)param(&r, "hole_count", 1);
      double d = param(&r, "hole_diameter_mm", 12.7);
      double s = param(&r, "hole_spacing_mm", 25.4);
      for (int i = 0; i < n && i < 32; i++) {
        // The row starts at 35% of the height and runs down: for 63.5 high and 25.4 spacing, the
        // holes are at 22.225 and 47.625.
        circle(o, w / 2, h * 0.35 + s * i, d / 2, "hole");
      }
    }
  }
  // The group must end before the labels, or the text would inherit its stroke.
  out_str(o, "</g>");
  // Both labels sit in the margin, at negative coordinates outside the part. A round part shows
  // its diameter twice.
  label(o, "width", w / 2, -pad * 0.35, font, w);
  label(o, "height", -pad * 0.5, h / 2, font, h);
  out_str(o, "</svg>\"");
}
