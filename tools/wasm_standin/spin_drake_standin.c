// Stand-in for the browser geometry module: the same exports, argument
// orders and memory layouts as the real module, with small deterministic
// answers. Freestanding C for wasm32 (no libc, no imports).
//
// Test controls: a JSON request whose text holds "op":"trap" traps,
// "op":"bad_json" answers text that is no JSON, "op":"oom" answers a null
// packed result; offset join mode 99 traps; wasm_alloc refuses more than
// 16 MiB. wasm_standin_live_allocs counts blocks not yet freed.

#include "standin.h"
#include "standin_math.h"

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

// Allocates the answer in module memory and packs (pointer << 32 | length).
static u64 pack_text(const char *s, u32 n) {
  u32 p = wasm_alloc(n ? n : 1);
  if (!p) { return 0; }
  memcpy((void *)p, s, n);
  return ((u64)p << 32) | n;
}

// Big enough for the answer of a frame with a few hundred tubes.
static char scratch[1u << 20];

typedef void (*Members)(Out *o, const char *req, u32 len);

// Every JSON answer names the export and, when short, echoes the request,
// so tests can see what reached the module.
static u64 json_answer(const char *op, const char *req, u32 len, Members members) {
  if (contains(req, len, "\"op\":\"trap\"")) { __builtin_trap(); }
  if (contains(req, len, "\"op\":\"oom\"")) { return 0; }
  if (contains(req, len, "\"op\":\"bad_json\"")) { return pack_text("{not json", 9); }
  Out o = {scratch, 0, sizeof scratch};
  out_str(&o, "{\"module\":\"spin-drake-standin\",\"export\":\"");
  out_str(&o, op);
  out_str(&o, "\",");
  if (len <= 4096) {
    out_str(&o, "\"request\":");
    out_bytes(&o, req, len);
    out_str(&o, ",");
  }
  if (members) {
    members(&o, req, len);
  } else {
    out_str(&o, "\"ok\":true");
  }
  out_str(&o, "}");
  if (o.len > o.cap) { return 0; }
  return pack_text(scratch, o.len);
}

EXPORT(wasm_parametric_2d_catalog_json) u64 wasm_parametric_2d_catalog_json(void) {
  u32 n;
  const char *catalog = parametric_catalog(&n);
  return pack_text(catalog, n);
}

EXPORT(wasm_parametric_2d_generate_json) u64 wasm_parametric_2d_generate_json(u32 ptr, u32 len) {
  const char *req = (const char *)ptr;
  Members svg = contains(req, len, "\"op\":\"generate_svg\"") ? parametric_svg_members : 0;
  return json_answer("wasm_parametric_2d_generate_json", req, len, svg);
}

EXPORT(wasm_frame_resolve_json) u64 wasm_frame_resolve_json(u32 ptr, u32 len) {
  return json_answer("wasm_frame_resolve_json", (const char *)ptr, len, frame_resolve_members);
}

EXPORT(wasm_stick_font_json) u64 wasm_stick_font_json(u32 ptr, u32 len) {
  return json_answer("wasm_stick_font_json", (const char *)ptr, len, 0);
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
