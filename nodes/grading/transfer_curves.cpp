#include "nodes/grading/transfer_curves.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"

namespace velto::nodes::detail {

namespace {

// ARRI LogC3, EI 800.
constexpr double kLogC3Cut = 0.010591, kLogC3A = 5.555556, kLogC3B = 0.052272, kLogC3C = 0.24719,
                 kLogC3D = 0.385537, kLogC3E = 5.367655, kLogC3F = 0.092809;
// ACEScct.
constexpr double kCctSlope = 10.5402377416545, kCctOffset = 0.0729055341958355;
// ARRI LogC4.
constexpr double kLogC4A = 2231.8263090676883, kLogC4B = 0.9071358748778103, kLogC4C = 0.09286412512218964,
                 kLogC4S = 0.1135972086105891, kLogC4T = -0.01805699611991131;
// Sony S-Log3: the toe's code span, 171.2102946929 - 95.
constexpr double kSLog3Span = 76.21029469289999;
// Panasonic V-Log.
constexpr double kVLogB = 0.00873, kVLogC = 0.241514, kVLogD = 0.598206;
// SMPTE ST 2084.
constexpr double kPqM1 = 0.1593017578125, kPqM2 = 78.84375, kPqC1 = 0.8359375, kPqC2 = 18.8515625,
                 kPqC3 = 18.6875, kPqInvM1 = 6.277394636015326, kPqInvM2 = 0.012683313515655966;

inline double signOf(double v) { return v < 0.0 ? -1.0 : 1.0; }

template <TransferCurve C>
inline double decode(double v) {
  if constexpr (C == TransferCurve::Srgb) {
    return decodeSrgbMirrored(static_cast<float>(v));
  } else if constexpr (C == TransferCurve::LogC3) {
    return v > 0.149657834105 ? (std::pow(10.0, (v - kLogC3D) / kLogC3C) - kLogC3B) / kLogC3A
                              : (v - kLogC3F) / kLogC3E;
  } else if constexpr (C == TransferCurve::AcesCct) {
    return v > 0.155251141552511 ? std::exp2(17.52 * v - 9.72) : (v - kCctOffset) / kCctSlope;
  } else if constexpr (C == TransferCurve::LogC4) {
    return v >= 0.0 ? (std::exp2(14.0 * (v - kLogC4C) / kLogC4B + 6.0) - 64.0) / kLogC4A : v * kLogC4S + kLogC4T;
  } else if constexpr (C == TransferCurve::SLog3) {
    return v >= 171.2102946929 / 1023.0 ? 0.19 * std::pow(10.0, (1023.0 * v - 420.0) / 261.5) - 0.01
                                        : (1023.0 * v - 95.0) * 0.01125 / kSLog3Span;
  } else if constexpr (C == TransferCurve::VLog) {
    return v < 0.181 ? (v - 0.125) / 5.6 : std::pow(10.0, (v - kVLogD) / kVLogC) - kVLogB;
  } else if constexpr (C == TransferCurve::Pq) {
    double const p = std::pow(std::min(std::fabs(v), 1.0), kPqInvM2);
    return signOf(v) * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), kPqInvM1) / 0.01;
  } else {
    return v;
  }
}

template <TransferCurve C>
inline double encode(double l) {
  if constexpr (C == TransferCurve::Srgb) {
    return encodeSrgbMirrored(static_cast<float>(l));
  } else if constexpr (C == TransferCurve::LogC3) {
    return l > kLogC3Cut ? kLogC3C * std::log10(kLogC3A * l + kLogC3B) + kLogC3D : kLogC3E * l + kLogC3F;
  } else if constexpr (C == TransferCurve::AcesCct) {
    return l <= 0.0078125 ? kCctSlope * l + kCctOffset : (std::log2(l) + 9.72) / 17.52;
  } else if constexpr (C == TransferCurve::LogC4) {
    return l >= kLogC4T ? ((std::log2(kLogC4A * l + 64.0) - 6.0) / 14.0) * kLogC4B + kLogC4C
                        : (l - kLogC4T) / kLogC4S;
  } else if constexpr (C == TransferCurve::SLog3) {
    return l >= 0.01125 ? (420.0 + 261.5 * std::log10((l + 0.01) / 0.19)) / 1023.0
                        : (l * kSLog3Span / 0.01125 + 95.0) / 1023.0;
  } else if constexpr (C == TransferCurve::VLog) {
    return l < 0.01 ? 5.6 * l + 0.125 : kVLogC * std::log10(l + kVLogB) + kVLogD;
  } else if constexpr (C == TransferCurve::Pq) {
    return encodePq(l);
  } else {
    return l;
  }
}

// body(std::integral_constant<TransferCurve, C>()) for the curve.
template <class Body>
void withCurve(TransferCurve curve, Body&& body) {
  switch (curve) {
    case TransferCurve::Srgb: return body(std::integral_constant<TransferCurve, TransferCurve::Srgb>());
    case TransferCurve::LogC3: return body(std::integral_constant<TransferCurve, TransferCurve::LogC3>());
    case TransferCurve::AcesCct: return body(std::integral_constant<TransferCurve, TransferCurve::AcesCct>());
    case TransferCurve::LogC4: return body(std::integral_constant<TransferCurve, TransferCurve::LogC4>());
    case TransferCurve::SLog3: return body(std::integral_constant<TransferCurve, TransferCurve::SLog3>());
    case TransferCurve::VLog: return body(std::integral_constant<TransferCurve, TransferCurve::VLog>());
    case TransferCurve::Pq: return body(std::integral_constant<TransferCurve, TransferCurve::Pq>());
    default: return body(std::integral_constant<TransferCurve, TransferCurve::Linear>());
  }
}

}  // namespace

TransferCurve transferCurve(long long stored) {
  return stored >= 0 && stored <= 7 ? static_cast<TransferCurve>(stored) : TransferCurve::Linear;
}

double encodePq(double linear) {
  double const p = std::pow(std::fabs(linear) * 0.01, kPqM1);
  return signOf(linear) * std::pow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqM2);
}

double decodeTransfer(TransferCurve curve, double code) {
  double out = code;
  withCurve(curve, [&](auto c) { out = decode<decltype(c)::value>(code); });
  return out;
}

double encodeTransfer(TransferCurve curve, double linear) {
  double out = linear;
  withCurve(curve, [&](auto c) { out = encode<decltype(c)::value>(linear); });
  return out;
}

// The sRGB curve over a row of doubles, each first rounded to float as the
// one-sample curve does: by the row encoder or decoder, a block at a time.
template <bool Encode>
void srgbRow(double* values, std::size_t count) {
  constexpr std::size_t kBlock = 256;
  float block[kBlock];
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    const std::size_t n = std::min(kBlock, count - begin);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(values[begin + i]);
    if constexpr (Encode) {
      encodeSrgbMirroredRow(block, block, n);
    } else {
      decodeSrgbMirroredRow(block, block, n);
    }
    for (std::size_t i = 0; i < n; ++i) values[begin + i] = block[i];
  }
}

void decodeTransferRow(TransferCurve curve, double* values, std::size_t count) {
  if (curve == TransferCurve::Srgb) return srgbRow<false>(values, count);
  withCurve(curve, [&](auto c) {
    if constexpr (decltype(c)::value != TransferCurve::Linear) {
      for (std::size_t i = 0; i < count; ++i) values[i] = decode<decltype(c)::value>(values[i]);
    }
  });
}

void encodeTransferRow(TransferCurve curve, double* values, std::size_t count) {
  if (curve == TransferCurve::Srgb) return srgbRow<true>(values, count);
  withCurve(curve, [&](auto c) {
    if constexpr (decltype(c)::value != TransferCurve::Linear) {
      for (std::size_t i = 0; i < count; ++i) values[i] = encode<decltype(c)::value>(values[i]);
    }
  });
}

}  // namespace velto::nodes::detail
