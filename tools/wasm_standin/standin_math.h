// Math of the stand-in geometry module's sources, without libm.
#pragma once

#define PI 3.14159265358979323846

static inline double abs_d(double v) { return v < 0 ? -v : v; }
static inline double sqrt_d(double v) { return v > 0 ? __builtin_sqrt(v) : 0; }

// Two half-angle steps bring |x| below tan(pi/16), where the series
// converges to double precision in a few terms.
static inline double atan_d(double x) {
  int neg = x < 0;
  if (neg) { x = -x; }
  int inv = x > 1;
  if (inv) { x = 1 / x; }
  x = x / (1 + sqrt_d(1 + x * x));
  x = x / (1 + sqrt_d(1 + x * x));
  double x2 = x * x, term = x, sum = x;
  for (int k = 1; k < 16; k++) {
    term *= -x2;
    sum += term / (2 * k + 1);
  }
  double r = 4 * sum;
  if (inv) { r = PI / 2 - r; }
  return neg ? -r : r;
}

static inline double atan2_d(double y, double x) {
  if (x > 0) { return atan_d(y / x); }
  if (x < 0) { return y >= 0 ? atan_d(y / x) + PI : atan_d(y / x) - PI; }
  if (y > 0) { return PI / 2; }
  if (y < 0) { return -PI / 2; }
  return 0;
}

static inline double sin_d(double x) {
  double turns = x / (2 * PI);
  long long k = (long long)turns;
  x -= (double)k * 2 * PI;
  while (x > PI) { x -= 2 * PI; }
  while (x < -PI) { x += 2 * PI; }
  double x2 = x * x, term = x, sum = x;
  for (int n = 1; n < 12; n++) {
    term *= -x2 / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}

static inline double cos_d(double x) { return sin_d(x + PI / 2); }
