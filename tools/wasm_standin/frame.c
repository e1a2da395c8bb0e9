// Frame resolution of the stand-in geometry module: every member becomes
// one tube from its start node to its end node, with simple end conditions
// (a bisector miter where two members meet at an angle, a cope where an end
// sits inside another member or meets a through pair), and a bay extrude
// copies the frame along Z and joins the copies with crossbars. Lengths
// are not trimmed for the joints: the real module does that.

#include "json_scan.h"
#include "standin.h"
#include "standin_math.h"

#define MAX_NODES 1024
#define MAX_MEMBERS 1024
// The cosine of 15 degrees: two members count as one straight run when their directions are within
// 15 degrees of opposite.
#define COS_15 0.96592582628906831

// A pointer and a length: the bytes are not owned, and comparing and writing go by the length, not
// by a terminator.
typedef struct {
  const char *s;
  u32 n;
} Text;

typedef struct {
  Text id;
  double p[3];
} Node;

// `a` and `b` are indexes into `nodes`; read_frame stores only members whose two are valid and
// different.
typedef struct {
  Text name, profile, label;
  int a, b;
  double od, w, h, wall, cr;
} Member;

// Filled by read_frame and read by the joint code below. The tables are shared by all calls, so
// one frame must be finished before the next is read.
static Node nodes[MAX_NODES];
static Member members[MAX_MEMBERS];
static u32 node_count, member_count;

static Text text_of(const Json *j, u32 v) {
  Text t = {"", 0};
  js_str(j, v, &t.s, &t.n);
  return t;
}

static int text_eq(Text a, Text b) {
  if (a.n != b.n) { return 0; }
  for (u32 i = 0; i < a.n; i++) {
    if (a.s[i] != b.s[i]) { return 0; }
  }
  return 1;
}

static int is_round(Text profile) {
  Text r = {"round", 5};
  return text_eq(profile, r);
}

// With duplicate ids the first node wins.
static int node_index(Text id) {
  for (u32 i = 0; i < node_count; i++) {
    if (text_eq(nodes[i].id, id)) { return (int)i; }
  }
  return -1;
}

static void sub3(const double *a, const double *b, double *out) {
  for (int k = 0; k < 3; k++) { out[k] = a[k] - b[k]; }
}

static double dot3(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static void cross3(const double *a, const double *b, double *out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// Returns the length from before scaling, which write_tube reports as the tube's length. A vector
// of almost no length is left as it is.
static double unit3(double *v) {
  double n = sqrt_d(dot3(v, v));
  if (n > 1e-12) {
    for (int k = 0; k < 3; k++) { v[k] /= n; }
  }
  return n;
}

// Direction of member m pointing away from node `at`.
static void away(const Member *m, int at, double *d) {
  int far = m->a == at ? m->b : m->a;
  sub3(nodes[far].p, nodes[at].p, d);
  unit3(d);
}

// The member whose interior holds node `at`, or -1.
static int host_of(int at) {
  for (u32 i = 0; i < member_count; i++) {
    const Member *m = &members[i];
    // A member that ends at the node cannot hold it in its interior.
    if (m->a == at || m->b == at) { continue; }
    double ab[3], ap[3];
    sub3(nodes[m->b].p, nodes[m->a].p, ab);
    sub3(nodes[at].p, nodes[m->a].p, ap);
    double len2 = dot3(ab, ab);
    if (len2 < 1e-12) { continue; }
    double t = dot3(ap, ab) / len2;
    // The outer thousandth at each end does not count as interior, so a node almost on another
    // member's end is not taken as sitting inside it.
    if (t <= 0.001 || t >= 0.999) { continue; }
    double off[3];
    for (int k = 0; k < 3; k++) { off[k] = ap[k] - ab[k] * t; }
    // The squared distance from the axis may be at most 1, so within 1 mm. For a member from
    // (0,0,0) to (1000,0,0), a node at (400,0.5,0) gives t = 0.4 and 0.25, a hit.
    if (dot3(off, off) <= 1.0) { return (int)i; }
  }
  return -1;
}

// The largest outside dimension, used to choose which member runs through a joint.
static double section(const Member *m) {
  double s = m->od;
  if (m->w > s) { s = m->w; }
  if (m->h > s) { s = m->h; }
  return s;
}

// The shape of the cope follows the member being met, not the one being cut.
static void write_cope(Out *o, const Member *through) {
  out_str(o, is_round(through->profile) ? "{\"type\":\"saddle_cope\"}" : "{\"type\":\"box_cope\"}");
}

// The end condition of member `mi` at node `at`.
static void write_end(Out *o, u32 mi, int at) {
  // A node inside another member is coped onto it before the members that share the node are
  // looked at.
  int host = host_of(at);
  if (host >= 0) {
    write_cope(o, &members[host]);
    return;
  }
  u32 inc[16];
  u32 n = 0;
  // Only the first 16 members at a node take part in choosing the joint.
  for (u32 i = 0; i < member_count && n < 16; i++) {
    if (members[i].a == at || members[i].b == at) { inc[n++] = i; }
  }
  if (n == 2) {
    double d0[3], d1[3], c[3];
    away(&members[inc[0]], at, d0);
    away(&members[inc[1]], at, d1);
    double cosv = dot3(d0, d1);
    // Both directions point away from the node, so a straight run gives a cosine near -1 and needs
    // no miter.
    if (cosv <= -COS_15) {
      out_str(o, "{\"type\":\"straight\"}");
      return;
    }
    cross3(d0, d1, c);
    double angle = atan2_d(sqrt_d(dot3(c, c)), cosv) * 180 / PI;
    out_str(o, "{\"type\":\"miter\",\"angle_deg\":");
    // Each member takes half of the turn: members at 90 degrees get 45 each, at 120 degrees 30
    // each.
    out_num(o, (180 - angle) / 2);
    out_str(o, "}");
    return;
  }
  if (n >= 3) {
    // The most opposed pair runs through; the others are coped onto it.
    u32 p = NONE, q = NONE;
    // Starting from this limit, only pairs within 15 degrees of a straight line can be chosen; on
    // a tie the later pair wins.
    double best = -COS_15;
    for (u32 x = 0; x < n; x++) {
      for (u32 y = x + 1; y < n; y++) {
        double dx[3], dy[3];
        away(&members[inc[x]], at, dx);
        away(&members[inc[y]], at, dy);
        double cv = dot3(dx, dy);
        if (cv <= best) {
          best = cv;
          p = inc[x];
          q = inc[y];
        }
      }
    }
    // Without an opposed pair the member with the largest section runs through alone. `q` stays
    // NONE, and an equal section does not displace the earlier one.
    if (p == NONE) {
      p = inc[0];
      for (u32 x = 1; x < n; x++) {
        if (section(&members[inc[x]]) > section(&members[p])) { p = inc[x]; }
      }
    }
    if (mi == p || mi == q) {
      out_str(o, "{\"type\":\"straight\"}");
    } else {
      write_cope(o, &members[p]);
    }
    return;
  }
  out_str(o, "{\"type\":\"straight\"}");
}

static void write_text(Out *o, Text t) {
  out_char(o, '"');
  out_bytes(o, t.s, t.n);
  out_char(o, '"');
}

static void write_vec(Out *o, const double *v) {
  out_str(o, "{\"x\":");
  out_num(o, v[0]);
  out_str(o, ",\"y\":");
  out_num(o, v[1]);
  out_str(o, ",\"z\":");
  out_num(o, v[2]);
  out_char(o, '}');
}

typedef struct {
  Text name, profile;
  double od, w, h, wall, cr;
} Section;

static int tubes_written;

// One tube from a to b; `ends` writes its two end conditions.
static void write_tube(Out *o, Text name, const Section *s, const double *a, const double *b, u32 mi, int ends,
                       int start, int end) {
  double x[3], y[3], ref[3] = {0, 0, 1};
  sub3(b, a, x);
  double len = unit3(x);
  // The reference axis must not run along the tube, or the cross product vanishes; steep tubes use
  // X instead of Z. A tube along X gets y_dir (0,1,0), a vertical one (0,-1,0).
  if (x[2] > 0.9 || x[2] < -0.9) {
    ref[0] = 1;
    ref[2] = 0;
  }
  cross3(ref, x, y);
  unit3(y);
  // The count also decides the comma, so it has to be 0 when a new list begins.
  if (tubes_written++) { out_char(o, ','); }
  out_str(o, "{\"name\":");
  write_text(o, name);
  out_str(o, ",\"profile\":");
  write_text(o, s->profile);
  out_str(o, ",\"od_mm\":");
  out_num(o, s->od);
  out_str(o, ",\"width_mm\":");
  out_num(o, s->w);
  out_str(o, ",\"height_mm\":");
  out_num(o, s->h);
  out_str(o, ",\"wall_mm\":");
  out_num(o, s->wall);
  out_str(o, ",\"corner_radius_mm\":");
  out_num(o, s->cr);
  out_str(o, ",\"length_mm\":");
  out_num(o, len);
  out_str(o, ",\"quantity\":1,\"placement\":{\"origin\":");
  write_vec(o, a);
  out_str(o, ",\"x_dir\":");
  write_vec(o, x);
  out_str(o, ",\"y_dir\":");
  write_vec(o, y);
  out_str(o, "},\"left_end\":");
  if (ends) {
    write_end(o, mi, start);
  } else {
    out_str(o, "{\"type\":\"straight\"}");
  }
  out_str(o, ",\"right_end\":");
  if (ends) {
    write_end(o, mi, end);
  } else {
    out_str(o, "{\"type\":\"straight\"}");
  }
  out_char(o, '}');
}

// Nodes are read before members because members look up their indexes. Returns 0 when either table
// would overflow.
static int read_frame(const Json *j, u32 root) {
  node_count = member_count = 0;
  u32 at = NONE, v;
  u32 list = js_get(j, root, "nodes");
  while ((v = js_next(j, list, &at)) != NONE) {
    if (node_count == MAX_NODES) { return 0; }
    Node *n = &nodes[node_count++];
    n->id = text_of(j, js_get(j, v, "id"));
    n->p[0] = js_num_or(j, js_get(j, v, "x"), 0);
    n->p[1] = js_num_or(j, js_get(j, v, "y"), 0);
    n->p[2] = js_num_or(j, js_get(j, v, "z"), 0);
  }
  at = NONE;
  list = js_get(j, root, "members");
  while ((v = js_next(j, list, &at)) != NONE) {
    if (member_count == MAX_MEMBERS) { return 0; }
    Member m;
    m.a = node_index(text_of(j, js_get(j, v, "start_node")));
    m.b = node_index(text_of(j, js_get(j, v, "end_node")));
    // A member with an unknown node, or with both ends on one node, is left out and the rest of
    // the frame goes on.
    if (m.a < 0 || m.b < 0 || m.a == m.b) { continue; }
    m.name = text_of(j, js_get(j, v, "name"));
    if (!m.name.n) { m.name = text_of(j, js_get(j, v, "id")); }
    m.profile = text_of(j, js_get(j, v, "profile"));
    if (!m.profile.n) {
      m.profile.s = "round";
      m.profile.n = 5;
    }
    m.od = js_num_or(j, js_get(j, v, "od_mm"), 0);
    m.w = js_num_or(j, js_get(j, v, "width_mm"), 0);
    m.h = js_num_or(j, js_get(j, v, "height_mm"), 0);
    m.wall = js_num_or(j, js_get(j, v, "wall_mm"), 0);
    m.cr = js_num_or(j, js_get(j, v, "corner_radius_mm"), 0);
    members[member_count++] = m;
  }
  return 1;
}

// Writes the members of a resolveFrame answer (without the braces).
void frame_resolve_members(Out *o, const char *text, u32 len) {
  Json j = {text, len};
  u32 root = js_skip(&j, 0);
  // The request is the frame itself; a document with a "frame" member works too.
  if (js_get(&j, root, "frame") != NONE && js_get(&j, root, "nodes") == NONE) { root = js_get(&j, root, "frame"); }
  if (!read_frame(&j, root)) {
    out_str(o, "\"ok\":false,\"error\":{\"code\":\"frame_too_large\",\"message\":\"Frame exceeds 1024 nodes or members\"}");
    return;
  }
  u32 bay = js_get(&j, root, "bay_extrude");
  int bays = js_true(&j, js_get(&j, bay, "enabled")) ? (int)js_num_or(&j, js_get(&j, bay, "bay_count"), 1) : 0;
  if (bays > 12) { bays = 12; }
  double depth = js_num_or(&j, js_get(&j, bay, "bay_depth_mm"), 609.6);
  if (depth < 10) { depth = 10; }
  // Where the answer begins, so that one that outgrows the buffer can be taken back.
  u32 mark = o->len;
  tubes_written = 0;
  out_str(o, "\"ok\":true,\"tubes\":[");
  // The original frame is copy 0, so 3 bays give 4 frames. Five members and four used nodes then
  // make 20 tubes and 12 crossbars.
  for (int b = 0; b <= bays; b++) {
    for (u32 i = 0; i < member_count; i++) {
      const Member *m = &members[i];
      Section s = {m->name, m->profile, m->od, m->w, m->h, m->wall, is_round(m->profile) ? 0 : m->cr};
      double a[3] = {nodes[m->a].p[0], nodes[m->a].p[1], nodes[m->a].p[2] + b * depth};
      double e[3] = {nodes[m->b].p[0], nodes[m->b].p[1], nodes[m->b].p[2] + b * depth};
      // Joints are worked out from the original nodes, so every copy gets the same end conditions.
      write_tube(o, m->name, &s, a, e, i, 1, m->a, m->b);
    }
  }
  int crossbars = 0;
  if (bays > 0) {
    Section s;
    s.profile = text_of(&j, js_get(&j, bay, "crossbar_profile"));
    if (!s.profile.n) {
      s.profile.s = "square";
      s.profile.n = 6;
    }
    s.od = js_num_or(&j, js_get(&j, bay, "crossbar_od_mm"), 50.8);
    s.w = js_num_or(&j, js_get(&j, bay, "crossbar_width_mm"), 50.8);
    s.h = js_num_or(&j, js_get(&j, bay, "crossbar_height_mm"), 50.8);
    s.wall = js_num_or(&j, js_get(&j, bay, "crossbar_wall_mm"), 3.048);
    s.cr = is_round(s.profile) ? 0 : js_num_or(&j, js_get(&j, bay, "crossbar_corner_radius_mm"), 0);
    char name[24];
    for (u32 k = 0; k < node_count; k++) {
      int used = 0;
      // Nodes that no member uses get no crossbar.
      for (u32 i = 0; i < member_count && !used; i++) { used = members[i].a == (int)k || members[i].b == (int)k; }
      if (!used) { continue; }
      for (int b = 0; b < bays; b++) {
        // The name buffer is used again for each crossbar, which works because write_tube writes
        // the name out before the next round.
        Out nm = {name, 0, sizeof name};
        out_str(&nm, "Crossbar_");
        out_uint(&nm, (u64)++crossbars);
        Text t = {name, nm.len < nm.cap ? nm.len : nm.cap};
        s.name = t;
        double a[3] = {nodes[k].p[0], nodes[k].p[1], nodes[k].p[2] + b * depth};
        double e[3] = {a[0], a[1], a[2] + depth};
        // With `ends` at 0 the member and node arguments are not read, and both ends are straight.
        write_tube(o, t, &s, a, e, 0, 0, 0, 0);
      }
    }
  }
  out_str(o, "],\"builder_payload\":{\"tube_count\":");
  out_uint(o, (u64)tubes_written);
  out_str(o, ",\"crossbar_count\":");
  out_uint(o, (u64)crossbars);
  out_str(o, "}");
  // The length can run past the capacity, which shows that the answer did not fit. Going back to
  // the mark lets the error replace the partial answer.
  if (o->len > o->cap) {
    o->len = mark;
    out_str(o, "\"ok\":false,\"error\":{\"code\":\"frame_too_large\",\"message\":\"Frame resolution is too large\"}");
  }
}
