// Shared by the stand-in geometry module's sources: freestanding types, the
// allocator's exports and small text-output helpers.
#pragma once

typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;
typedef unsigned long size_t;

#define EXPORT(name) __attribute__((export_name(#name)))

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
u32 wasm_alloc(u32 size);
void wasm_dealloc(u32 ptr, u32 size);

typedef struct {
  char *buf;
  u32 len;
  u32 cap;
} Out;

// The JSON answers of parametric.c and frame.c: their members, written
// into the answer object the caller opens and closes.
const char *parametric_catalog(u32 *len);
void parametric_svg_members(Out *o, const char *req, u32 len);
void frame_resolve_members(Out *o, const char *req, u32 len);

static inline void out_char(Out *o, char c) {
  if (o->len < o->cap) { o->buf[o->len] = c; }
  o->len++;
}

static inline void out_str(Out *o, const char *s) {
  while (*s) { out_char(o, *s++); }
}

static inline void out_bytes(Out *o, const char *s, u32 n) {
  for (u32 i = 0; i < n; i++) { out_char(o, s[i]); }
}

static inline void out_uint(Out *o, u64 v) {
  char tmp[24];
  int n = 0;
  do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (n) { out_char(o, tmp[--n]); }
}

// Fixed three decimals, enough for the summary figures.
static inline void out_num(Out *o, double v) {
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

static inline u32 text_len(const char *s) {
  u32 n = 0;
  while (s[n]) { n++; }
  return n;
}

static inline int contains(const char *hay, u32 n, const char *needle) {
  u32 m = text_len(needle);
  if (m > n) { return 0; }
  for (u32 i = 0; i + m <= n; i++) {
    u32 j = 0;
    while (j < m && hay[i + j] == needle[j]) { j++; }
    if (j == m) { return 1; }
  }
  return 0;
}
