// G-code reader of the stand-in geometry module: ordinary RS-274 programs
// (G0/G1/G2/G3, G4 dwell, G20/G21, G90/G91, G92 offsets, G93/G94, probing)
// into the simulation segments the page plays. Coordinates come out in mm,
// feeds in mm/min and times in seconds whatever the program's units; A stays
// in degrees and counts as its arc length on the stock's surface.
//
// Controllers differ in their torch words and dwell units; a few dialects
// (the built-in post-processors' ids) are known by name, and without one the
// common forms are read: M3/M4 and M5 (or the configured torch-on and -off
// M-codes) switch the torch, and in programs that never use them M7/M8 do,
// as on EIA and Fangling controllers; otherwise M7/M8 lower the scribe and
// M9 lifts it. A dwell X is in seconds; a dwell P with a decimal point too,
// and a whole P of 100 or more is read as milliseconds.

#include "standin.h"
#include "standin_math.h"

#define SEG_F64 19
#define SEG_U32 2
#define MM_PER_IN 25.4
#define DEFAULT_FEED 1000.0
#define MAX_WORDS 64

static double *seg_f64;
static u32 *seg_u32;
static u32 seg_cap, seg_count;
static char *summary;
static u32 summary_len;

EXPORT(wasm_gcode_clear) void wasm_gcode_clear(void) {
  if (seg_f64) { wasm_dealloc((u32)seg_f64, seg_cap * SEG_F64 * 8); }
  if (seg_u32) { wasm_dealloc((u32)seg_u32, seg_cap * SEG_U32 * 4); }
  if (summary) { wasm_dealloc((u32)summary, summary_len); }
  seg_f64 = 0; seg_u32 = 0; summary = 0;
  seg_cap = seg_count = summary_len = 0;
}

EXPORT(wasm_gcode_summary_ptr) u32 wasm_gcode_summary_ptr(void) { return (u32)summary; }
EXPORT(wasm_gcode_summary_len) u32 wasm_gcode_summary_len(void) { return summary_len; }
EXPORT(wasm_gcode_f64_ptr) u32 wasm_gcode_f64_ptr(void) { return (u32)seg_f64; }
EXPORT(wasm_gcode_u32_ptr) u32 wasm_gcode_u32_ptr(void) { return (u32)seg_u32; }

// ---- dialects ----

typedef struct {
  int on[3], n_on;     // M-codes that fire the torch besides M3/M4
  int off[3], n_off;   // and that stop it besides M5
  int m7_torch;        // M7 fires, M8 stops the torch
  int no_configured;   // the configured M-codes mean something else here
  double p_seconds;    // seconds per dwell P unit; 0: decided per word
  int g70_units;       // G70 inch, G71 metric
  int g22_metric;      // G22 metric
  int brackets;        // [comments]
  int mach4;           // M62/M63 P<output> switch torch and scribe
  int wincnc;          // M11/M12 C1 torch, C2 scribe
} Dialect;

static int starts_with(const char *s, u32 n, const char *prefix) {
  u32 m = text_len(prefix);
  if (m > n) { return 0; }
  for (u32 i = 0; i < m; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') { c = (char)(c + 32); }
    if (c != prefix[i]) { return 0; }
  }
  return 1;
}

static Dialect dialect_for(const char *name, u32 n) {
  Dialect d;
  memset(&d, 0, sizeof d);
  if (starts_with(name, n, "hypertherm") || starts_with(name, n, "eia")) {
    d.m7_torch = 1;
    d.no_configured = 1;  // M50/M51 switch the height control
    d.g70_units = 1;
  } else if (starts_with(name, n, "starfire") || starts_with(name, n, "fangling")) {
    d.m7_torch = 1;
    d.p_seconds = 0.01;
  } else if (starts_with(name, n, "torchmate")) {
    d.on[d.n_on++] = 64;
    d.off[d.n_off++] = 65;
    d.g70_units = 1;
    d.p_seconds = 0.001;
  } else if (starts_with(name, n, "centroid")) {
    d.on[d.n_on++] = 61;
    d.off[d.n_off++] = 62;
  } else if (starts_with(name, n, "mach4")) {
    d.mach4 = 1;
  } else if (starts_with(name, n, "shopsabre") || starts_with(name, n, "wincnc")) {
    d.wincnc = 1;
    d.g22_metric = 1;
    d.brackets = 1;
  } else if (starts_with(name, n, "masso") || starts_with(name, n, "myplasm") || starts_with(name, n, "simcnc")) {
    d.p_seconds = 0.001;
  }
  return d;
}

// ---- one block ----

typedef struct {
  char letter;  // 'A'..'Z', or '$' (tool select of LinuxCNC plasma)
  double value;
  int decimal;  // written with a decimal point
} Word;

typedef struct {
  Word w[MAX_WORDS];
  int n;
  int cut_type;  // from the block's comments; -1 when they name none
} Block;

static int is_digit(char c) { return c >= '0' && c <= '9'; }
static int is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

static int lower_contains(const char *s, u32 n, const char *needle) {
  u32 m = text_len(needle);
  for (u32 i = 0; i + m <= n; i++) {
    u32 j = 0;
    while (j < m && lower(s[i + j]) == needle[j]) { j++; }
    if (j == m) { return 1; }
  }
  return 0;
}

// The cut kind a comment names (feature 0, start cut 1, end cut 2, scribe 3).
static int comment_cut_type(const char *s, u32 n) {
  if (lower_contains(s, n, "startcut") || lower_contains(s, n, "start cut") || lower_contains(s, n, "start_cut")) { return 1; }
  if (lower_contains(s, n, "endcut") || lower_contains(s, n, "end cut") || lower_contains(s, n, "end_cut")) { return 2; }
  if (lower_contains(s, n, "scribe") || lower_contains(s, n, "marking") || lower_contains(s, n, "part label")) { return 3; }
  if (lower_contains(s, n, "feature")) { return 0; }
  return -1;
}

static void lex_line(const char *s, u32 start, u32 end, const Dialect *d, Block *b) {
  b->n = 0;
  b->cut_type = -1;
  u32 k = start;
  while (k < end) {
    char c = s[k];
    if (c == ';') {
      int t = comment_cut_type(s + k + 1, end - k - 1);
      if (t >= 0) { b->cut_type = t; }
      return;
    }
    if (c == '(' || (c == '[' && d->brackets)) {
      char close = c == '(' ? ')' : ']';
      u32 e = k + 1;
      while (e < end && s[e] != close) { e++; }
      int t = comment_cut_type(s + k + 1, e - k - 1);
      if (t >= 0) { b->cut_type = t; }
      k = e + 1;
      continue;
    }
    if (!is_alpha(c) && c != '$') {
      k++;
      continue;
    }
    u32 j = k + 1;
    while (j < end && (s[j] == ' ' || s[j] == '\t')) { j++; }
    u32 num = j;
    if (num < end && (s[num] == '-' || s[num] == '+')) { num++; }
    if (!(num < end && (is_digit(s[num]) || (s[num] == '.' && num + 1 < end && is_digit(s[num + 1]))))) {
      // Not a word: a name such as o<touchoff> call, or a parameter (#5063).
      k++;
      while (k < end && is_alpha(s[k])) { k++; }
      continue;
    }
    double sign = s[j] == '-' ? -1 : 1;
    double v = 0, scale = 0;
    int decimal = 0;
    for (j = num; j < end && (is_digit(s[j]) || (s[j] == '.' && !decimal)); j++) {
      if (s[j] == '.') {
        decimal = 1;
        scale = 1;
      } else if (decimal) {
        scale *= 10;
        v += (s[j] - '0') / scale;
      } else {
        v = v * 10 + (s[j] - '0');
      }
    }
    if (b->n < MAX_WORDS) {
      Word *w = &b->w[b->n++];
      w->letter = c >= 'a' && c <= 'z' ? (char)(c - 32) : c;
      w->value = sign * v;
      w->decimal = decimal;
    }
    k = j;
  }
}

static const Word *word(const Block *b, char letter) {
  for (int i = b->n - 1; i >= 0; i--) {
    if (b->w[i].letter == letter) { return &b->w[i]; }
  }
  return 0;
}

static int round_i(double v) { return (int)(v < 0 ? v - 0.5 : v + 0.5); }

static int in_list(const int *list, int n, int code) {
  for (int i = 0; i < n; i++) {
    if (list[i] == code) { return 1; }
  }
  return 0;
}

// ---- machine state ----

typedef struct {
  double pos[4];      // X, Y, Z, A in machine mm and degrees
  double off[4];      // program = machine - offset
  double feed;        // mm/min
  int motion;         // 0..3, 38 probing, -1 none
  int incremental, arc_absolute, inverse, inch, plane_xy;
  int torch, scribe;
  int cut_type;
  int ended;
  u32 pierces;
} State;

typedef struct {
  int configured_on, configured_off;
  int mach4_pin;
  int m7_torch;  // in effect for this program
} TorchWords;

// Switches torch and scribe for the block's M-words.
static void apply_m_words(const Block *b, const Dialect *d, const TorchWords *tw, State *st) {
  const Word *p = word(b, 'P');
  const Word *c = word(b, 'C');
  const Word *tool = word(b, '$');
  int on = 0, off = 0, scribe_on = 0, scribe_off = 0;
  for (int i = 0; i < b->n; i++) {
    if (b->w[i].letter != 'M') { continue; }
    int m = round_i(b->w[i].value);
    if (m == 3 || m == 4) {
      if (tool && round_i(tool->value) == 1) { scribe_on = 1; } else { on = 1; }
    } else if (m == 5) {
      if (tool && round_i(tool->value) == 1) { scribe_off = 1; } else { off = 1; }
    } else if (m == 2 || m == 30) {
      off = 1;
      scribe_off = 1;
      st->ended = 1;
    } else if (in_list(d->on, d->n_on, m) || (!d->no_configured && m == tw->configured_on)) {
      on = 1;
    } else if (in_list(d->off, d->n_off, m) || (!d->no_configured && m == tw->configured_off)) {
      off = 1;
    } else if (m == 7 || m == 8) {
      if (tw->m7_torch) {
        if (m == 7) { on = 1; } else { off = 1; }
      } else {
        scribe_on = 1;
      }
    } else if (m == 9 && !tw->m7_torch) {
      scribe_off = 1;
    } else if (d->mach4 && (m == 62 || m == 63) && p) {
      // The built-in Mach4 post fires the torch on output 0 and the
      // scribe on output 2; a machine may name its own torch output.
      int pin = round_i(p->value);
      if (pin == 0 || pin == tw->mach4_pin) {
        if (m == 62) { on = 1; } else { off = 1; }
      } else if (pin == 2) {
        if (m == 62) { scribe_on = 1; } else { scribe_off = 1; }
      }
    } else if (d->wincnc && (m == 11 || m == 12) && c) {
      int ch = round_i(c->value);
      if (ch == 1) {
        if (m == 11) { on = 1; } else { off = 1; }
      } else if (ch == 2) {
        if (m == 11) { scribe_on = 1; } else { scribe_off = 1; }
      }
    }
  }
  if (on && !st->torch) { st->pierces++; }
  if (on) { st->torch = 1; }
  if (off && !on) { st->torch = 0; }
  if (scribe_on) { st->scribe = 1; }
  if (scribe_off && !scribe_on) { st->scribe = 0; }
}

static double dwell_seconds(const Block *b, const Dialect *d) {
  const Word *x = word(b, 'X');
  if (x) { return abs_d(x->value); }
  const Word *p = word(b, 'P');
  if (p) {
    double v = abs_d(p->value);
    if (d->p_seconds > 0) { return v * d->p_seconds; }
    return !p->decimal && v >= 100 ? v / 1000 : v;
  }
  const Word *dw = word(b, 'D');
  if (dw) { return abs_d(dw->value) / 1000; }  // Torchmate: milliseconds
  return 0;
}

// ---- the export ----

static char summary_buf[1024];

static double *push_segment(u32 flags, u32 line_no) {
  double *f = seg_f64 + seg_count * SEG_F64;
  u32 *u = seg_u32 + seg_count * SEG_U32;
  memset(f, 0, SEG_F64 * 8);
  u[0] = flags;
  u[1] = line_no;
  seg_count++;
  return f;
}

EXPORT(wasm_gcode_parse) u32 wasm_gcode_parse(u32 text, u32 text_len_, double stock_radius, double rapid_feed,
                                              i32 round_tube, i32 flat_stock, u32 dialect_ptr, u32 dialect_len,
                                              double y_wrap_radius, i32 torch_pin, i32 thc_pin, i32 thc_active_low,
                                              double safe_z, i32 torch_on_m, i32 torch_off_m, u32 profile_ptr,
                                              u32 profile_len, double stock_x, double stock_y, double wall,
                                              double web, double corner) {
  (void)round_tube; (void)flat_stock; (void)thc_pin; (void)thc_active_low; (void)safe_z;
  (void)profile_ptr; (void)profile_len; (void)stock_x; (void)stock_y; (void)wall; (void)web; (void)corner;
  wasm_gcode_clear();
  const char *s = (const char *)text;
  const char *dname = (const char *)dialect_ptr;
  Dialect d = dialect_for(dname, dialect_len);
  double radius = stock_radius > 0 ? stock_radius : 25.0;
  double rapid = rapid_feed > 0 ? rapid_feed : 3000.0;
  static Block b;

  u32 lines = 1;
  for (u32 i = 0; i < text_len_; i++) {
    if (s[i] == '\n') { lines++; }
  }

  // Programs that never fire the torch with M3/M4 or the configured code
  // fire it with M7.
  TorchWords tw = {torch_on_m, torch_off_m, torch_pin, d.m7_torch};
  if (!tw.m7_torch && !d.n_on && !d.mach4 && !d.wincnc) {
    int fired = 0, m7 = 0;
    for (u32 i = 0, start = 0; i <= text_len_ && !fired; i++) {
      if (i < text_len_ && s[i] != '\n') { continue; }
      lex_line(s, start, i, &d, &b);
      start = i + 1;
      for (int k = 0; k < b.n; k++) {
        if (b.w[k].letter != 'M') { continue; }
        int m = round_i(b.w[k].value);
        if (m == 3 || m == 4 || (!d.no_configured && m == torch_on_m)) { fired = 1; }
        if (m == 7) { m7 = 1; }
      }
    }
    tw.m7_torch = !fired && m7;
  }

  seg_cap = lines;
  seg_f64 = (double *)wasm_alloc(seg_cap * SEG_F64 * 8);
  seg_u32 = (u32 *)wasm_alloc(seg_cap * SEG_U32 * 4);
  if (!seg_f64 || !seg_u32) {
    wasm_gcode_clear();
    return 0;
  }

  State st;
  memset(&st, 0, sizeof st);
  st.feed = DEFAULT_FEED;
  st.motion = -1;
  st.plane_xy = 1;
  int saw_inch = 0, saw_metric = 0, saw_a = 0;
  double total = 0, cut = 0, rapid_time = 0, dist_total = 0;
  u32 line_no = 0;

  for (u32 i = 0, start = 0; i <= text_len_ && !st.ended; i++) {
    if (i < text_len_ && s[i] != '\n') { continue; }
    u32 end = i;
    lex_line(s, start, end, &d, &b);
    start = i + 1;
    line_no++;
    if (b.cut_type >= 0) { st.cut_type = b.cut_type; }
    if (!b.n) { continue; }

    // Modal G-words first: units, distance and feed modes, then the
    // command that takes the block's axis words.
    int motion = st.motion, dwell = 0, set_offset = 0, home = 0, machine = 0, consumed = 0;
    int g10_l20 = 0;
    for (int k = 0; k < b.n; k++) {
      if (b.w[k].letter != 'G') { continue; }
      int g = round_i(b.w[k].value * 10);
      switch (g) {
        case 0: case 10: case 20: case 30: motion = g / 10; break;
        case 382: case 383: case 384: case 385: motion = 38; break;
        case 40: dwell = 1; break;
        case 170: st.plane_xy = 1; break;
        case 180: case 190: st.plane_xy = 0; break;
        case 200: st.inch = 1; saw_inch = 1; break;
        case 210: st.inch = 0; saw_metric = 1; break;
        case 700: if (d.g70_units) { st.inch = 1; saw_inch = 1; } break;
        case 710: if (d.g70_units) { st.inch = 0; saw_metric = 1; } break;
        case 220: if (d.g22_metric) { st.inch = 0; saw_metric = 1; } break;
        case 280: case 300: home = 1; break;
        case 530: machine = 1; break;
        case 900: st.incremental = 0; break;
        case 910: st.incremental = 1; break;
        case 901: st.arc_absolute = 1; break;
        case 911: st.arc_absolute = 0; break;
        case 920: set_offset = 1; break;
        case 921: case 922: memset(st.off, 0, sizeof st.off); break;
        case 930: case 931: st.inverse = 1; break;
        case 940: case 950: st.inverse = 0; break;
        case 100: {
          const Word *l = word(&b, 'L');
          if (l && round_i(l->value) == 20) { g10_l20 = 1; } else { consumed = 1; }
          break;
        }
        case 430: if (word(&b, 'D')) { consumed = 1; } break;  // EIA: G43 D# X<kerf>
        default: break;
      }
    }
    st.motion = motion;
    // An L-word outside G10 is a controller command (WinCNC L38.1 A<amps>).
    if (!g10_l20 && word(&b, 'L') && !word(&b, 'G')) { consumed = 1; }
    double scale = st.inch ? MM_PER_IN : 1;

    const Word *fw = word(&b, 'F');
    int has_f = fw != 0;
    double fword = has_f ? fw->value : 0;
    if (has_f && !st.inverse) { st.feed = fword * scale; }

    apply_m_words(&b, &d, &tw, &st);

    if (dwell) {
      double sec = dwell_seconds(&b, &d);
      u32 flags = 1u << 7;
      if (st.torch) { flags |= 1u << 1; }
      if (st.scribe && !st.torch) { flags |= 1u << 8; }
      u32 ct = st.scribe && !st.torch ? 3u : (u32)st.cut_type;
      flags |= ct << 12;
      double *f = push_segment(flags, line_no);
      for (int a = 0; a < 4; a++) { f[a] = st.pos[a]; f[4 + a] = st.pos[a]; }
      f[17] = sec;
      total += sec;
      continue;
    }

    const char axes[4] = {'X', 'Y', 'Z', 'A'};
    const Word *aw[4];
    int any = 0;
    for (int a = 0; a < 4; a++) {
      aw[a] = word(&b, axes[a]);
      if (aw[a]) { any = 1; }
    }
    if (!any || consumed || home) { continue; }
    if (set_offset || g10_l20) {
      for (int a = 0; a < 4; a++) {
        if (aw[a]) { st.off[a] = st.pos[a] - aw[a]->value * (a == 3 ? 1 : scale); }
      }
      continue;
    }
    if (motion < 0) { continue; }

    double target[4];
    for (int a = 0; a < 4; a++) {
      target[a] = st.pos[a];
      if (!aw[a]) { continue; }
      double v = aw[a]->value * (a == 3 ? 1 : scale);
      if (machine) {
        target[a] = v;
      } else if (st.incremental) {
        target[a] = st.pos[a] + v;
      } else {
        target[a] = v + st.off[a];
      }
    }
    if (aw[3]) { saw_a = 1; }
    // A probe stops where it meets the stock's surface, Z 0 of the program.
    if (motion == 38 && target[2] < st.pos[2] && target[2] < st.off[2] && st.pos[2] > st.off[2]) {
      target[2] = st.off[2];
    }

    double dx = target[0] - st.pos[0], dy = target[1] - st.pos[1], dz = target[2] - st.pos[2];
    double al = (target[3] - st.pos[3]) * PI / 180.0 * radius;
    int arc = (motion == 2 || motion == 3) && st.plane_xy;
    double cx = 0, cy = 0, r0 = 0, r1 = 0, theta0 = 0, sweep = 0, dist;
    if (arc) {
      const Word *iw = word(&b, 'I'), *jw = word(&b, 'J'), *rw = word(&b, 'R');
      if (rw && !iw && !jw) {
        // Radius form: the centre lies on the chord's bisector; a negative
        // R asks for the longer of the two arcs.
        double r = rw->value * scale;
        double chord = sqrt_d(dx * dx + dy * dy);
        double h = sqrt_d(r * r - chord * chord / 4);
        double mx = st.pos[0] + dx / 2, my = st.pos[1] + dy / 2;
        double ux = chord > 0 ? -dy / chord : 0, uy = chord > 0 ? dx / chord : 0;
        double side = (motion == 3) == (r > 0) ? 1 : -1;
        cx = mx + side * h * ux;
        cy = my + side * h * uy;
      } else if (st.arc_absolute) {
        cx = (iw ? iw->value * scale : 0) + st.off[0];
        cy = (jw ? jw->value * scale : 0) + st.off[1];
      } else {
        cx = st.pos[0] + (iw ? iw->value * scale : 0);
        cy = st.pos[1] + (jw ? jw->value * scale : 0);
      }
      double sx = st.pos[0] - cx, sy = st.pos[1] - cy, ex = target[0] - cx, ey = target[1] - cy;
      r0 = sqrt_d(sx * sx + sy * sy);
      r1 = sqrt_d(ex * ex + ey * ey);
      theta0 = atan2_d(sy, sx);
      sweep = atan2_d(ey, ex) - theta0;
      if (motion == 2) {
        while (sweep >= -1e-9) { sweep -= 2 * PI; }
        while (sweep < -2 * PI - 1e-9) { sweep += 2 * PI; }
      } else {
        while (sweep <= 1e-9) { sweep += 2 * PI; }
        while (sweep > 2 * PI + 1e-9) { sweep -= 2 * PI; }
      }
      double planar = abs_d(sweep) * (r0 + r1) / 2;
      dist = sqrt_d(planar * planar + dz * dz + al * al);
    } else {
      dist = sqrt_d(dx * dx + dy * dy + dz * dz + al * al);
    }

    int feed_move = motion != 0;
    int marking = st.scribe && !st.torch;
    int cutting = (st.torch || st.scribe) && motion >= 1 && motion <= 3;
    u32 flags = 0;
    if (arc) { flags |= 1u << 0; }
    if (st.torch) { flags |= 1u << 1; }
    if (cutting) { flags |= 1u << 5; }
    if (cutting && dz < 0 && abs_d(dx) < 1e-9 && abs_d(dy) < 1e-9 && abs_d(al) < 1e-9) { flags |= 1u << 6; }
    double dur;
    double rate = feed_move ? st.feed : rapid;
    if (feed_move && st.inverse) {
      flags |= 1u << 9;
      flags |= has_f ? (1u << 10) : (1u << 11);
    }
    if (feed_move && st.inverse && has_f && fword > 0) {
      dur = 60.0 / fword;
      rate = dur > 0 ? dist / dur * 60.0 : 0;
    } else {
      dur = rate > 0 ? dist / rate * 60.0 : 0;
    }
    u32 ct = marking ? 3u : (u32)st.cut_type;
    flags |= ct << 12;
    double *f = push_segment(flags, line_no);
    for (int a = 0; a < 4; a++) { f[a] = st.pos[a]; f[4 + a] = target[a]; }
    if (arc) {
      f[8] = cx; f[9] = cy; f[10] = r0; f[11] = r1; f[12] = theta0; f[13] = sweep;
    }
    f[14] = rate;
    if (flags & (1u << 10)) { f[15] = fword; }
    f[16] = dist;
    f[17] = dur;
    total += dur;
    dist_total += dist;
    if (cutting) { cut += dur; } else if (motion == 0) { rapid_time += dur; }
    for (int a = 0; a < 4; a++) { st.pos[a] = target[a]; }
  }

  Out o = {summary_buf, 0, sizeof summary_buf};
  out_str(&o, "{\"totalDuration\":"); out_num(&o, total);
  out_str(&o, ",\"totalCutDuration\":"); out_num(&o, cut);
  out_str(&o, ",\"totalRapidDuration\":"); out_num(&o, rapid_time);
  out_str(&o, ",\"totalDistance\":"); out_num(&o, dist_total);
  out_str(&o, ",\"pierceCount\":"); out_uint(&o, st.pierces);
  out_str(&o, ",\"lineCount\":"); out_uint(&o, lines);
  out_str(&o, ",\"flangeClearanceZones\":[],\"detectedDialect\":\"");
  if (dialect_len) {
    for (u32 k = 0; k < dialect_len && k < 64; k++) {
      char c = dname[k];
      if (c != '"' && c != '\\' && (unsigned char)c >= 0x20 && (unsigned char)c < 0x7f) { out_char(&o, c); }
    }
  } else {
    out_str(&o, "generic");
  }
  out_str(&o, "\",\"rotaryMode\":\"");
  out_str(&o, y_wrap_radius > 0 ? "y_wrap" : saw_a ? "a_axis" : "none");
  out_str(&o, "\",\"rotaryFeedUnit\":\"mm/min\",\"isDryRun\":false,\"yWrapRadiusMm\":");
  out_num(&o, y_wrap_radius > 0 ? y_wrap_radius : 0);
  out_str(&o, ",\"gcodeUnits\":\"");
  out_str(&o, saw_inch && !saw_metric ? "in" : "mm");
  out_str(&o, "\",\"simMeta\":{\"source\":\"spin-drake-standin\"}}");
  if (o.len <= o.cap) {
    summary = (char *)wasm_alloc(o.len);
    if (summary) {
      memcpy(summary, summary_buf, o.len);
      summary_len = o.len;
    }
  }
  return seg_count;
}
