// A small reader of JSON text for the stand-in geometry module: values are
// found by walking the text in place, never copied into a tree. Every
// function answers NONE (or 0) for text that is not what it expects, so a
// malformed request reads as missing members.
#pragma once

#include "standin.h"

#define NONE 0xFFFFFFFFu

typedef struct {
  const char *s;
  u32 n;
} Json;

static inline int js_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static inline u32 js_skip(const Json *j, u32 i) {
  while (i < j->n && js_ws(j->s[i])) { i++; }
  return i;
}

// The index just past the string starting at s[i] == '"'.
static inline u32 js_string_end(const Json *j, u32 i) {
  for (i++; i < j->n; i++) {
    if (j->s[i] == '\\') { i++; continue; }
    if (j->s[i] == '"') { return i + 1; }
  }
  return NONE;
}

// The index just past the value starting at s[i]; nesting is bounded so a
// hostile request cannot run the walk deep.
static inline u32 js_value_end(const Json *j, u32 i) {
  if (i >= j->n) { return NONE; }
  char c = j->s[i];
  if (c == '"') { return js_string_end(j, i); }
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < j->n) {
      c = j->s[i];
      if (c == '"') {
        i = js_string_end(j, i);
        if (i == NONE) { return NONE; }
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > 64) { return NONE; }
      } else if (c == '}' || c == ']') {
        if (--depth == 0) { return i + 1; }
      }
      i++;
    }
    return NONE;
  }
  while (i < j->n && j->s[i] != ',' && j->s[i] != '}' && j->s[i] != ']' && !js_ws(j->s[i])) { i++; }
  return i;
}

static inline int js_key_is(const Json *j, u32 start, u32 end, const char *key) {
  u32 m = text_len(key);
  if (end - start != m + 2) { return 0; }
  for (u32 k = 0; k < m; k++) {
    if (j->s[start + 1 + k] != key[k]) { return 0; }
  }
  return 1;
}

// The value of member `key` of the object starting at s[obj] == '{'.
static inline u32 js_get(const Json *j, u32 obj, const char *key) {
  if (obj == NONE || obj >= j->n || j->s[obj] != '{') { return NONE; }
  u32 i = js_skip(j, obj + 1);
  while (i < j->n && j->s[i] == '"') {
    u32 kend = js_string_end(j, i);
    if (kend == NONE) { return NONE; }
    u32 v = js_skip(j, kend);
    if (v >= j->n || j->s[v] != ':') { return NONE; }
    v = js_skip(j, v + 1);
    if (js_key_is(j, i, kend, key)) { return v; }
    u32 vend = js_value_end(j, v);
    if (vend == NONE) { return NONE; }
    i = js_skip(j, vend);
    if (i < j->n && j->s[i] == ',') { i = js_skip(j, i + 1); }
  }
  return NONE;
}

// Walks a list: start with *at = NONE; each call moves to the next element
// and answers its index, or NONE after the last.
static inline u32 js_next(const Json *j, u32 arr, u32 *at) {
  if (arr == NONE || arr >= j->n || j->s[arr] != '[') { return NONE; }
  u32 i;
  if (*at == NONE) {
    i = js_skip(j, arr + 1);
  } else {
    u32 e = js_value_end(j, *at);
    if (e == NONE) { return NONE; }
    i = js_skip(j, e);
    if (i >= j->n || j->s[i] != ',') { return NONE; }
    i = js_skip(j, i + 1);
  }
  if (i >= j->n || j->s[i] == ']') { return NONE; }
  *at = i;
  return i;
}

static inline int js_num(const Json *j, u32 v, double *out) {
  if (v == NONE || v >= j->n) { return 0; }
  u32 i = v;
  int neg = 0;
  if (j->s[i] == '-') { neg = 1; i++; }
  if (i >= j->n || j->s[i] < '0' || j->s[i] > '9') { return 0; }
  double r = 0;
  while (i < j->n && j->s[i] >= '0' && j->s[i] <= '9') { r = r * 10 + (j->s[i++] - '0'); }
  if (i < j->n && j->s[i] == '.') {
    double scale = 0.1;
    for (i++; i < j->n && j->s[i] >= '0' && j->s[i] <= '9'; i++) {
      r += (j->s[i] - '0') * scale;
      scale *= 0.1;
    }
  }
  if (i < j->n && (j->s[i] == 'e' || j->s[i] == 'E')) {
    i++;
    int eneg = 0, e = 0;
    if (i < j->n && (j->s[i] == '+' || j->s[i] == '-')) { eneg = j->s[i++] == '-'; }
    while (i < j->n && j->s[i] >= '0' && j->s[i] <= '9' && e < 400) { e = e * 10 + (j->s[i++] - '0'); }
    while (e-- > 0) { r = eneg ? r / 10 : r * 10; }
  }
  *out = neg ? -r : r;
  return 1;
}

static inline double js_num_or(const Json *j, u32 v, double fallback) {
  double d;
  return js_num(j, v, &d) ? d : fallback;
}

static inline int js_true(const Json *j, u32 v) {
  return v != NONE && v + 4 <= j->n && j->s[v] == 't' && j->s[v + 1] == 'r' && j->s[v + 2] == 'u' && j->s[v + 3] == 'e';
}

// The raw text between the quotes of a string value (escapes kept, so it
// can be written back into JSON as it is).
static inline int js_str(const Json *j, u32 v, const char **start, u32 *len) {
  if (v == NONE || v >= j->n || j->s[v] != '"') { return 0; }
  u32 e = js_string_end(j, v);
  if (e == NONE) { return 0; }
  *start = j->s + v + 1;
  *len = e - v - 2;
  return 1;
}

static inline int js_str_eq(const Json *j, u32 v, const char *text) {
  const char *s;
  u32 n;
  if (!js_str(j, v, &s, &n) || n != text_len(text)) { return 0; }
  for (u32 k = 0; k < n; k++) {
    if (s[k] != text[k]) { return 0; }
  }
  return 1;
}
