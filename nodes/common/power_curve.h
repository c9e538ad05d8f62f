#pragma once

// A power curve written to float samples: float(offset + scale * pow(t, exponent)),
// the shape of a gamma adjustment. Whole rows run on a vectorised power whose
// results equal the expression with std::pow bit for bit.

#include <cmath>
#include <cstddef>

namespace velto::nodes::detail {

class PowerCurve {
 public:
  PowerCurve(double exponent, double scale, double offset);

  // The curve at one sample, with std::pow: the reference applyRow keeps to.
  float operator()(double t) const { return static_cast<float>(offset_ + scale_ * std::pow(t, exponent_)); }

  // out[i] = (*this)(t[i]) for i < count, bit for bit. The power is evaluated
  // to about 2^-39 relative in double, which settles the float result unless
  // the sum lies within that error of a point where float rounding flips; only
  // those samples (about one in ten thousand), zeros of a negative exponent,
  // NaN and values too small or large for the fast path are done with std::pow.
  void applyRow(const double* t, float* out, std::size_t count) const;

 private:
  double exponent_;
  double scale_;
  double offset_;
  double zeroPower_;          // std::pow(+0.0, exponent_)
  double negativeZeroPower_;  // std::pow(-0.0, exponent_)
  bool fast_;                 // the fast path's error bound holds for these constants
};

}  // namespace velto::nodes::detail
