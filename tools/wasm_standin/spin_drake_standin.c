// Stand-in for the browser geometry module: the same exports, argument
// orders and memory layouts as the real module, with small deterministic
// answers. Freestanding C for wasm32 (no libc, no imports).
//
// Test controls: a JSON request whose text holds "op":"trap" traps,
// "op":"bad_json" answers text that is no JSON, "op":"oom" answers a null
// packed result; offset join mode 99 traps; wasm_alloc refuses more than
// 16 MiB. wasm_standin_live_allocs counts blocks not yet freed.

typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;
typedef unsigned long size_t;

#define EXPORT(name) __attribute__((export_name(#name)))

void *memcpy(void *dst, const void *src, size_t n) {
  unsigned char *d = dst;
  const unsigned char *s = src;
  while (n--) { *d++ = *s++; }
  return dst;
}

void *memset(void *dst, int c, size_t n) {
  unsigned char *d = dst;
  while (n--) { *d++ = (unsigned char)c; }
  return dst;
}

// ---- allocator: first fit over a singly linked free list ----

extern unsigned char __heap_base;
static unsigned char *heap_top;
static i32 live_allocs;

typedef struct FreeBlock {
  u32 size;
  struct FreeBlock *next;
} FreeBlock;
static FreeBlock *free_list;

#define ALIGN(n) (((n) + 7u) & ~7u)
#define MAX_ALLOC (16u << 20)
#define HEADER 8u

static void *grow(u32 total) {
  if (!heap_top) { heap_top = (unsigned char *)ALIGN((u32)&__heap_base); }
  u32 end = (u32)heap_top + total;
  u32 have = (u32)__builtin_wasm_memory_size(0) * 65536u;
  if (end > have) {
    u32 pages = (end - have + 65535u) / 65536u;
    if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) { return 0; }
  }
  unsigned char *p = heap_top;
  heap_top += total;
  return p;
}

EXPORT(wasm_alloc) u32 wasm_alloc(u32 size) {
  if (size == 0 || size > MAX_ALLOC) { return 0; }
  u32 need = ALIGN(size) + HEADER;
  FreeBlock **link = &free_list;
  while (*link) {
    if ((*link)->size >= need) {
      FreeBlock *b = *link;
      *link = b->next;
      live_allocs++;
      return (u32)b + HEADER;
    }
    link = &(*link)->next;
  }
  unsigned char *p = grow(need);
  if (!p) { return 0; }
  ((FreeBlock *)p)->size = need;
  live_allocs++;
  return (u32)p + HEADER;
}

EXPORT(wasm_dealloc) void wasm_dealloc(u32 ptr, u32 size) {
  (void)size;
  if (!ptr) { return; }
  FreeBlock *b = (FreeBlock *)(ptr - HEADER);
  b->next = free_list;
  free_list = b;
  live_allocs--;
}

EXPORT(wasm_standin_live_allocs) i32 wasm_standin_live_allocs(void) { return live_allocs; }

EXPORT(wasm_nester_version_major) u32 wasm_nester_version_major(void) { return 1; }

// ---- text output ----

typedef struct {
  char *buf;
  u32 len;
  u32 cap;
} Out;

static void out_char(Out *o, char c) {
  if (o->len < o->cap) { o->buf[o->len] = c; }
  o->len++;
}

static void out_str(Out *o, const char *s) {
  while (*s) { out_char(o, *s++); }
}

static void out_bytes(Out *o, const char *s, u32 n) {
  for (u32 i = 0; i < n; i++) { out_char(o, s[i]); }
}

static void out_uint(Out *o, u64 v) {
  char tmp[24];
  int n = 0;
  do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) { out_char(o, tmp[--n]); }
}

// Fixed three decimals, enough for the summary figures.
static void out_num(Out *o, double v) {
  if (v != v) { out_str(o, "0"); return; }
  if (v < 0) { out_char(o, '-'); v = -v; }
  if (v > 1e15) { v = 1e15; }
  u64 scaled = (u64)(v * 1000.0 + 0.5);
  out_uint(o, scaled / 1000);
  u32 frac = (u32)(scaled % 1000);
  if (frac) {
    out_char(o, '.');
    out_char(o, (char)('0' + frac / 100));
    if (frac % 100) {
      out_char(o, (char)('0' + frac / 10 % 10));
      if (frac % 10) { out_char(o, (char)('0' + frac % 10)); }
    }
  }
}

static u32 text_len(const char *s) {
  u32 n = 0;
  while (s[n]) { n++; }
  return n;
}

static int contains(const char *hay, u32 n, const char *needle) {
  u32 m = text_len(needle);
  if (m > n) { return 0; }
  for (u32 i = 0; i + m <= n; i++) {
    u32 j = 0;
    while (j < m && hay[i + j] == needle[j]) { j++; }
    if (j == m) { return 1; }
  }
  return 0;
}

// Allocates the answer in module memory and packs (pointer << 32 | length).
static u64 pack_text(const char *s, u32 n) {
  u32 p = wasm_alloc(n ? n : 1);
  if (!p) { return 0; }
  memcpy((void *)p, s, n);
  return ((u64)p << 32) | n;
}

static char scratch[65536];

static u64 json_answer(const char *op, const char *req, u32 len) {
  if (contains(req, len, "\"op\":\"trap\"")) { __builtin_trap(); }
  if (contains(req, len, "\"op\":\"oom\"")) { return 0; }
  if (contains(req, len, "\"op\":\"bad_json\"")) { return pack_text("{not json", 9); }
  Out o = {scratch, 0, sizeof scratch};
  out_str(&o, "{\"ok\":true,\"module\":\"spin-drake-standin\",\"export\":\"");
  out_str(&o, op);
  out_str(&o, "\",\"request\":");
  out_bytes(&o, req, len);
  out_str(&o, "}");
  if (o.len > o.cap) { return 0; }
  return pack_text(scratch, o.len);
}

EXPORT(wasm_parametric_2d_catalog_json) u64 wasm_parametric_2d_catalog_json(void) {
  static const char catalog[] =
      "{\"ok\":true,\"templates\":[{\"kind\":\"rectangle\",\"name\":\"Rectangle\",\"params\":[\"width_mm\",\"height_mm\"]},"
      "{\"kind\":\"circle\",\"name\":\"Circle\",\"params\":[\"diameter_mm\"]}]}";
  return pack_text(catalog, sizeof catalog - 1);
}

EXPORT(wasm_parametric_2d_generate_json) u64 wasm_parametric_2d_generate_json(u32 ptr, u32 len) {
  return json_answer("wasm_parametric_2d_generate_json", (const char *)ptr, len);
}

EXPORT(wasm_frame_resolve_json) u64 wasm_frame_resolve_json(u32 ptr, u32 len) {
  return json_answer("wasm_frame_resolve_json", (const char *)ptr, len);
}

EXPORT(wasm_stick_font_json) u64 wasm_stick_font_json(u32 ptr, u32 len) {
  return json_answer("wasm_stick_font_json", (const char *)ptr, len);
}

// ---- nesting scene: parts as bounding boxes ----

#define MAX_ENTRIES 256
typedef struct {
  int used;
  double x0, y0, x1, y1;
} Entry;
static Entry entries[MAX_ENTRIES];
static double sheet_len, sheet_wid, spacing;

EXPORT(wasm_scene_reset) void wasm_scene_reset(double length, double width, double part_spacing) {
  memset(entries, 0, sizeof entries);
  sheet_len = length;
  sheet_wid = width;
  spacing = part_spacing;
}

EXPORT(wasm_scene_add_part) void wasm_scene_add_part(u32 index, u32 pts, u32 n) {
  if (index >= MAX_ENTRIES || n == 0) { return; }
  const double *p = (const double *)pts;
  Entry e = {1, p[0], p[1], p[0], p[1]};
  for (u32 i = 1; i < n; i++) {
    double x = p[2 * i], y = p[2 * i + 1];
    if (x < e.x0) { e.x0 = x; }
    if (y < e.y0) { e.y0 = y; }
    if (x > e.x1) { e.x1 = x; }
    if (y > e.y1) { e.y1 = y; }
  }
  entries[index] = e;
}

EXPORT(wasm_scene_eval_drag) u32 wasm_scene_eval_drag(u32 index, double dx, double dy, u32 out, u32 cap) {
  if (index >= MAX_ENTRIES || !entries[index].used) { return 0; }
  Entry m = entries[index];
  m.x0 += dx; m.x1 += dx; m.y0 += dy; m.y1 += dy;
  u32 oob = (m.x0 < 0 || m.y0 < 0 || m.x1 > sheet_len || m.y1 > sheet_wid) ? 1u : 0u;
  u32 count = 0;
  u32 *o = (u32 *)out;
  for (u32 i = 0; i < MAX_ENTRIES; i++) {
    const Entry *e = &entries[i];
    if (i == index || !e->used) { continue; }
    int hit = m.x0 < e->x1 + spacing && e->x0 < m.x1 + spacing && m.y0 < e->y1 + spacing && e->y0 < m.y1 + spacing;
    if (hit && count < cap) { o[count++] = i; }
  }
  return (oob << 31) | count;
}

// ---- polygon offset: every point moved away from the centroid ----

static double sqrt_d(double v) { return __builtin_sqrt(v); }

EXPORT(wasm_offset_polygon) u32 wasm_offset_polygon(u32 in, u32 n, double delta, u32 join, u32 out, u32 cap) {
  if (join == 99) { __builtin_trap(); }
  if (n < 3) { return 0; }
  const double *p = (const double *)in;
  double *o = (double *)out;
  double cx = 0, cy = 0;
  for (u32 i = 0; i < n; i++) { cx += p[2 * i]; cy += p[2 * i + 1]; }
  cx /= n; cy /= n;
  u32 w = n < cap ? n : cap;
  for (u32 i = 0; i < w; i++) {
    double vx = p[2 * i] - cx, vy = p[2 * i + 1] - cy;
    double d = sqrt_d(vx * vx + vy * vy);
    double k = d > 0 ? (d + delta) / d : 1;
    o[2 * i] = cx + vx * k;
    o[2 * i + 1] = cy + vy * k;
  }
  return w;
}

// ---- fiducials: corners of the bounding box of dark pixels ----

EXPORT(wasm_detect_fiducials) u32 wasm_detect_fiducials(u32 grey, u32 width, u32 height, u32 out) {
  const unsigned char *g = (const unsigned char *)grey;
  u32 x0 = width, y0 = height, x1 = 0, y1 = 0, found = 0;
  for (u32 y = 0; y < height; y++) {
    for (u32 x = 0; x < width; x++) {
      if (g[y * width + x] < 64) {
        found = 1;
        if (x < x0) { x0 = x; }
        if (y < y0) { y0 = y; }
        if (x > x1) { x1 = x; }
        if (y > y1) { y1 = y; }
      }
    }
  }
  if (!found) { return 0; }
  double *o = (double *)out;
  double c[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
  for (int i = 0; i < 8; i++) { o[i] = c[i]; }
  return 4;
}

// ---- G-code: straight and arc moves, torch on/off, dwell, G93/G94 ----

#define SEG_F64 19
#define SEG_U32 2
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

static int is_digit(char c) { return c >= '0' && c <= '9'; }

static double parse_num(const char *s, u32 n, u32 *i) {
  double sign = 1, v = 0, scale = 0;
  if (*i < n && (s[*i] == '-' || s[*i] == '+')) { sign = s[*i] == '-' ? -1 : 1; (*i)++; }
  while (*i < n && (is_digit(s[*i]) || s[*i] == '.')) {
    if (s[*i] == '.') {
      scale = 1;
    } else if (scale) {
      scale *= 10;
      v += (s[*i] - '0') / scale;
    } else {
      v = v * 10 + (s[*i] - '0');
    }
    (*i)++;
  }
  return sign * v;
}

EXPORT(wasm_gcode_parse) u32 wasm_gcode_parse(u32 text, u32 text_len_, double stock_radius, double rapid_feed,
                                              i32 round_tube, i32 flat_stock, u32 dialect_ptr, u32 dialect_len,
                                              double y_wrap_radius, i32 torch_pin, i32 thc_pin, i32 thc_active_low,
                                              double safe_z, i32 torch_on_m, i32 torch_off_m, u32 profile_ptr,
                                              u32 profile_len, double stock_x, double stock_y, double wall,
                                              double web, double corner) {
  (void)stock_radius; (void)round_tube; (void)flat_stock; (void)torch_pin; (void)thc_pin;
  (void)thc_active_low; (void)safe_z; (void)profile_ptr; (void)profile_len; (void)stock_x;
  (void)stock_y; (void)wall; (void)web; (void)corner;
  wasm_gcode_clear();
  const char *s = (const char *)text;
  u32 lines = 1;
  for (u32 i = 0; i < text_len_; i++) { if (s[i] == '\n') { lines++; } }
  seg_cap = lines;
  seg_f64 = (double *)wasm_alloc(seg_cap * SEG_F64 * 8);
  seg_u32 = (u32 *)wasm_alloc(seg_cap * SEG_U32 * 4);
  if (!seg_f64 || !seg_u32) { wasm_gcode_clear(); return 0; }

  double pos[4] = {0, 0, 0, 0};
  double feed = 1000, total = 0, cut = 0, rapid = 0, dist_total = 0;
  int motion = 0, torch = 0, inverse = 0, imperial = 0;
  u32 pierces = 0, line_no = 0, i = 0;
  while (i <= text_len_) {
    u32 start = i;
    while (i < text_len_ && s[i] != '\n') { i++; }
    u32 end = i;
    i++;
    line_no++;
    double target[4] = {pos[0], pos[1], pos[2], pos[3]};
    double ij[2] = {0, 0};
    double fword = 0, dwell = 0;
    int moved = 0, has_f = 0, is_dwell = 0, arc = 0;
    for (u32 k = start; k < end;) {
      char c = s[k];
      if (c == ';' || c == '(') { break; }
      if (c >= 'a' && c <= 'z') { c = (char)(c - 32); }
      k++;
      if (!(c >= 'A' && c <= 'Z')) { continue; }
      double v = parse_num(s, end, &k);
      switch (c) {
        case 'G': {
          int g = (int)v;
          if (g <= 3) { motion = g; }
          if (g == 4) { is_dwell = 1; }
          if (g == 20) { imperial = 1; }
          if (g == 21) { imperial = 0; }
          if (g == 93) { inverse = 1; }
          if (g == 94) { inverse = 0; }
          break;
        }
        case 'M':
          if ((int)v == torch_on_m) { torch = 1; pierces++; }
          if ((int)v == torch_off_m) { torch = 0; }
          break;
        case 'X': target[0] = v; moved = 1; break;
        case 'Y': target[1] = v; moved = 1; break;
        case 'Z': target[2] = v; moved = 1; break;
        case 'A': target[3] = v; moved = 1; break;
        case 'I': ij[0] = v; break;
        case 'J': ij[1] = v; break;
        case 'F': fword = v; has_f = 1; break;
        case 'P': dwell = v; break;
        default: break;
      }
    }
    if (has_f && !inverse) { feed = fword; }
    if (!moved && !is_dwell) { continue; }
    arc = moved && (motion == 2 || motion == 3);
    double *f = seg_f64 + seg_count * SEG_F64;
    u32 *u = seg_u32 + seg_count * SEG_U32;
    memset(f, 0, SEG_F64 * 8);
    for (int a = 0; a < 4; a++) { f[a] = pos[a]; f[4 + a] = is_dwell ? pos[a] : target[a]; }
    double dx = f[4] - f[0], dy = f[5] - f[1], dz = f[6] - f[2];
    double d = sqrt_d(dx * dx + dy * dy + dz * dz);
    if (arc) {
      f[8] = pos[0] + ij[0];
      f[9] = pos[1] + ij[1];
      f[10] = sqrt_d(ij[0] * ij[0] + ij[1] * ij[1]);
      double ex = f[4] - f[8], ey = f[5] - f[9];
      f[11] = sqrt_d(ex * ex + ey * ey);
      f[13] = motion == 2 ? -3.14159265358979 : 3.14159265358979;
    }
    u32 flags = 0;
    if (arc) { flags |= 1u << 0; }
    if (torch) { flags |= 1u << 1; }
    int cutting = torch && motion != 0 && !is_dwell;
    if (cutting) { flags |= 1u << 5; }
    if (cutting && dz < 0 && dx == 0 && dy == 0) { flags |= 1u << 6; }
    if (is_dwell) { flags |= 1u << 7; }
    if (inverse) {
      flags |= 1u << 9;
      flags |= has_f ? (1u << 10) : (1u << 11);
      if (has_f) { f[15] = fword; }
    }
    double rate = motion == 0 ? rapid_feed : feed;
    double dur = is_dwell ? dwell : (rate > 0 ? d / rate * 60.0 : 0);
    if (inverse && has_f && fword > 0 && !is_dwell) { dur = 60.0 / fword; }
    f[14] = rate;
    f[16] = d;
    f[17] = dur;
    u[0] = flags;
    u[1] = line_no;
    total += dur;
    dist_total += d;
    if (cutting) { cut += dur; } else if (motion == 0 && !is_dwell) { rapid += dur; }
    for (int a = 0; a < 4; a++) { pos[a] = f[4 + a]; }
    seg_count++;
  }

  Out o = {scratch, 0, sizeof scratch};
  out_str(&o, "{\"totalDuration\":"); out_num(&o, total);
  out_str(&o, ",\"totalCutDuration\":"); out_num(&o, cut);
  out_str(&o, ",\"totalRapidDuration\":"); out_num(&o, rapid);
  out_str(&o, ",\"totalDistance\":"); out_num(&o, dist_total);
  out_str(&o, ",\"pierceCount\":"); out_uint(&o, pierces);
  out_str(&o, ",\"lineCount\":"); out_uint(&o, line_no);
  out_str(&o, ",\"flangeClearanceZones\":[],\"detectedDialect\":\"");
  if (dialect_len) {
    const char *dl = (const char *)dialect_ptr;
    for (u32 k = 0; k < dialect_len; k++) {
      char c = dl[k];
      if (c != '"' && c != '\\' && (unsigned char)c >= 0x20) { out_char(&o, c); }
    }
  } else {
    out_str(&o, "generic");
  }
  out_str(&o, "\",\"rotaryMode\":\"none\",\"rotaryFeedUnit\":\"mm/min\",\"isDryRun\":false,\"yWrapRadiusMm\":");
  out_num(&o, y_wrap_radius);
  out_str(&o, ",\"gcodeUnits\":\"");
  out_str(&o, imperial ? "in" : "mm");
  out_str(&o, "\",\"simMeta\":{\"source\":\"spin-drake-standin\"}}");
  if (o.len <= o.cap) {
    summary = (char *)wasm_alloc(o.len);
    if (summary) {
      memcpy(summary, scratch, o.len);
      summary_len = o.len;
    }
  }
  return seg_count;
}
