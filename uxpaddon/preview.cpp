// setSource, preview and clearSource: quick previews on a reduced 8-bit copy
// of the host image, returned as PNG.

#include "uxpaddon/preview.h"

#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/context.h"
#include "capi/host_pixels.h"
#include "capi/patch.h"
#include "engine/job_system.h"
#include "nodes/io/image_file_writer.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/functions.h"

namespace velto::uxpaddon {
namespace {

// Source rows [begin, end) of the box of target row (or column) `index` when
// `source` samples become `target`: at least one, never past the end.
struct Span {
  std::int64_t begin;
  std::int64_t end;
};
Span boxSpan(std::int64_t index, std::int64_t source, std::int64_t target) {
  std::int64_t const begin = index * source / target;
  std::int64_t end = (index + 1) * source / target;
  end = std::min(std::max(end, begin + 1), source);
  return {begin, end};
}

// Sums target row `y`'s boxes into `sums` (w x C) and writes the averaged
// bytes. Sample is uint8_t or uint16_t; C is 3 or 4.
template <class Sample, int C>
void reduceRow(std::uint8_t const* pixels, std::int64_t width, std::int64_t height, std::int64_t y,
               ReducedImage& target, std::vector<Span> const& columns, std::vector<std::uint64_t>& sums) {
  std::int64_t const w = target.width;
  Span const rows = boxSpan(y, height, target.height);
  std::fill(sums.begin(), sums.end(), 0);
  for (std::int64_t r = rows.begin; r < rows.end; ++r) {
    // Host buffers need not be aligned for 16-bit samples: bytes are copied
    // into each sample, which compiles to a plain load.
    std::uint8_t const* row = pixels + static_cast<std::size_t>(r * width * C) * sizeof(Sample);
    std::uint64_t* acc = sums.data();
    for (std::int64_t x = 0; x < w; ++x, acc += C) {
      std::uint64_t part[C] = {};
      std::uint8_t const* s = row + static_cast<std::size_t>(columns[static_cast<std::size_t>(x)].begin * C) * sizeof(Sample);
      std::uint8_t const* const stop =
          row + static_cast<std::size_t>(columns[static_cast<std::size_t>(x)].end * C) * sizeof(Sample);
      for (; s < stop; s += C * sizeof(Sample)) {
        for (int c = 0; c < C; ++c) {
          Sample sample;
          std::memcpy(&sample, s + c * sizeof(Sample), sizeof(Sample));
          part[c] += sample;
        }
      }
      for (int c = 0; c < C; ++c) acc[c] += part[c];
    }
  }
  double const maxSample = sizeof(Sample) == 1 ? 255.0 : 65535.0;
  std::uint8_t* out = target.pixels.data() + static_cast<std::size_t>(y * w * C);
  for (std::int64_t x = 0; x < w; ++x) {
    Span const cols = columns[static_cast<std::size_t>(x)];
    double const count = static_cast<double>((rows.end - rows.begin) * (cols.end - cols.begin));
    for (int c = 0; c < C; ++c) {
      // The box mean in [0, 1] times 255, in one division so that exact
      // halves stay exact.
      double const v = static_cast<double>(sums[static_cast<std::size_t>(x * C + c)]) * 255.0 / (count * maxSample);
      out[x * C + c] = static_cast<std::uint8_t>(std::min(std::floor(v + 0.5), 255.0));
    }
  }
}

template <class Sample, int C>
void reduceAll(std::uint8_t const* pixels, std::int32_t width, std::int32_t height, ReducedImage& target,
               engine::JobSystem* jobs) {
  std::vector<Span> columns(static_cast<std::size_t>(target.width));
  for (std::int64_t x = 0; x < target.width; ++x) columns[static_cast<std::size_t>(x)] = boxSpan(x, width, target.width);
  engine::runParallelFor(jobs, nullptr, static_cast<std::size_t>(target.height),
                         [&](std::size_t begin, std::size_t end) {
                           std::vector<std::uint64_t> sums(static_cast<std::size_t>(target.width) * C);
                           for (std::size_t y = begin; y < end; ++y) {
                             reduceRow<Sample, C>(pixels, width, height, static_cast<std::int64_t>(y), target,
                                                  columns, sums);
                           }
                         });
}

// Sends the binding's requested outputs to the patch again when it goes.
struct RequestedOutputsRestore {
  ~RequestedOutputsRestore() {
    AddonState& state = addonState();
    if (state.patch != nullptr) {
      (void)velto_patch_request_outputs(state.patch, state.requestedOutputs.data(), state.requestedOutputs.size(),
                                        nullptr);
    }
  }
};

struct OwnedImage {
  velto_image image{};
  ~OwnedImage() { std::free(image.data); }
};

}  // namespace

ReducedImage reducedSize(std::int32_t width, std::int32_t height, std::int32_t maxEdge) {
  ReducedImage out;
  std::int32_t const longSide = std::max(width, height);
  if (longSide <= maxEdge) {
    // Factor 1 keeps the sizes exactly (a float would round sides above 2^24).
    out.width = width;
    out.height = height;
    out.scale = 1.0f;
    return out;
  }
  float const s = static_cast<float>(maxEdge) / static_cast<float>(longSide);
  auto const side = [s](std::int32_t n) {
    float const v = std::round(s * static_cast<float>(n));
    // Never below 1 and never above the source side.
    return static_cast<std::int32_t>(std::clamp(v, 1.0f, static_cast<float>(n)));
  };
  out.width = side(width);
  out.height = side(height);
  out.scale = static_cast<float>(out.width) / static_cast<float>(width);
  return out;
}

void reduceInto(std::uint8_t const* pixels, std::int32_t width, std::int32_t height, std::int32_t channels,
                std::int32_t depth, ReducedImage& target, engine::JobSystem* jobs) {
  target.pixels.assign(static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) *
                           static_cast<std::size_t>(channels),
                       0);
  bool const deep = depth == 16;
  if (channels == 3) {
    deep ? reduceAll<std::uint16_t, 3>(pixels, width, height, target, jobs)
         : reduceAll<std::uint8_t, 3>(pixels, width, height, target, jobs);
  } else {
    deep ? reduceAll<std::uint16_t, 4>(pixels, width, height, target, jobs)
         : reduceAll<std::uint8_t, 4>(pixels, width, height, target, jobs);
  }
}

void applyMaskOverlay(std::uint8_t* pixels, std::size_t pixelCount, int channels, std::uint8_t const* mask,
                      bool maskMode) noexcept {
  for (std::size_t i = 0; i < pixelCount; ++i) {
    std::uint8_t* px = pixels + i * static_cast<std::size_t>(channels);
    unsigned const m = mask[i];
    if (maskMode) {
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(m);
    } else {
      unsigned const t = (255u - m) >> 1;
      unsigned const k = 255u - t;
      px[0] = static_cast<std::uint8_t>((t * 255u + k * px[0]) / 255u);
      px[1] = static_cast<std::uint8_t>(k * px[1] / 255u);
      px[2] = static_cast<std::uint8_t>(k * px[2] / 255u);
    }
    if (channels == 4) px[3] = 255;
  }
}

uxp_addon_value setSource(uxp_addon_env env, uxp_addon_callback_info info) {
  CallArgs const args = fetchArgs(env, info, 7);
  if (args.count < 5) {
    throw std::runtime_error(
        "setSource(buffer, width, height, channels, depth, profileName?, maxEdge?): missing argument");
  }
  if (!isArrayBuffer(env, args[0])) throw std::runtime_error("setSource: first argument must be an ArrayBuffer");
  ArrayBufferBytes const bytes = arrayBufferBytes(env, args[0]);
  velto_image size{};
  readImageSize(args, size);
  std::int32_t const width = size.width;
  std::int32_t const height = size.height;
  std::int32_t const channels = size.channels;
  std::int32_t const depth = size.depth;
  if (width < 1 || height < 1 || (channels != 3 && channels != 4) || (depth != 8 && depth != 16)) {
    throw std::runtime_error("setSource: width/height muessen > 0, channels 3|4, depth 8|16 sein");
  }
  // In 128 bits: a product of int32 sizes that wrapped around in 64 bits
  // could match a short buffer, and the reduction would read past it.
  if (capi::hostBufferBytes(width, height, channels, depth) != bytes.size || bytes.data == nullptr) {
    throw std::runtime_error("setSource: Puffergroesse passt nicht zu width*height*channels*(depth/8)");
  }
  velto_profile_kind const kind = optionalProfileKind(args, 5);
  std::int32_t maxEdge = 512;
  if (args.given(6) && typeOf(env, args[6]) == UXP_ADDON_TYPE_NUMBER) {
    maxEdge = argInt32(env, args[6], "maxEdge");
    if (maxEdge < 1) throw std::runtime_error("setSource: maxEdge muss > 0 sein");
  }

  AddonState& state = addonState();
  ReducedImage reduced = reducedSize(width, height, maxEdge);
  reduceInto(bytes.data, width, height, channels, depth, reduced,
             state.context != nullptr ? &state.context->jobs : nullptr);

  PreviewSource& source = state.previewSource;
  source.loaded = true;
  source.width = reduced.width;
  source.height = reduced.height;
  source.channels = channels;
  source.profileKind = kind;
  source.scale = reduced.scale;
  source.pixels = std::move(reduced.pixels);
  return undefinedValue(env);
}

uxp_addon_value preview(uxp_addon_env env, uxp_addon_callback_info info) {
  requirePatchIdle();
  AddonState& state = addonState();
  PreviewSource const& source = state.previewSource;
  if (!source.loaded) {
    throw std::runtime_error("preview: kein Quellbild gesetzt -- setSource() muss vorher aufgerufen werden.");
  }
  CallArgs const args = fetchArgs(env, info, 3);
  auto const optionalNode = [&](std::size_t index) -> std::uint64_t {
    if (!args.given(index)) return 0;
    std::int32_t const type = typeOf(env, args[index]);
    if (type == UXP_ADDON_TYPE_UNDEFINED || type == UXP_ADDON_TYPE_NULL) return 0;
    return argNodeId(env, args[index]);
  };
  std::uint64_t const targetNode = optionalNode(0);
  std::uint64_t const maskNode = optionalNode(1);
  std::string const mode = optionalString(args, 2, "overlay");

  velto_patch* const patch = state.patch;
  RequestedOutputsRestore const restore;
  velto_error* err = nullptr;
  if (velto_patch_request_outputs(patch, &maskNode, maskNode != 0 ? 1 : 0, &err) != VELTO_OK) {
    throwCapiError("preview", err);
  }

  velto_image in{};
  in.width = source.width;
  in.height = source.height;
  in.channels = source.channels;
  in.depth = 8;
  in.profile.kind = source.profileKind;
  in.scale = source.scale;
  in.target_node_id = targetNode;
  // The C API only reads the source pixels; they are borrowed for the run.
  in.data = const_cast<std::uint8_t*>(source.pixels.data());
  in.data_size = source.pixels.size();
  OwnedImage out;
  if (velto_patch_process(patch, &in, &out.image, &err) != VELTO_OK) throwCapiError("preview", err);

  std::size_t const pixelCount =
      static_cast<std::size_t>(out.image.width) * static_cast<std::size_t>(out.image.height);
  if (maskNode != 0) {
    OwnedImage mask;
    if (velto_patch_get_mask(patch, maskNode, 8, &mask.image, &err) != VELTO_OK) throwCapiError("preview", err);
    if (mask.image.width == out.image.width && mask.image.height == out.image.height && pixelCount != 0) {
      applyMaskOverlay(out.image.data, pixelCount, out.image.channels, mask.image.data, mode == "mask");
    }
  }

  // stb_image_write sizes its buffers in int.
  std::uint64_t const rowBytes = static_cast<std::uint64_t>(out.image.width) * out.image.channels + 1;
  nodes::detail::ByteSink png;
  auto const collect = [](void* context, void* bytes, int size) {
    nodes::detail::appendToByteVector(context, bytes, size);
  };
  bool const fits = rowBytes * static_cast<std::uint64_t>(out.image.height) <= INT_MAX / 2;
  if (!fits || stbi_write_png_to_func(collect, &png, out.image.width, out.image.height,
                                      out.image.channels, out.image.data,
                                      out.image.width * out.image.channels) == 0 ||
      png.failed || png.bytes.empty()) {
    throw std::runtime_error("preview: PNG-Kodierung fehlgeschlagen");
  }

  void* data = nullptr;
  uxp_addon_value buffer = nullptr;
  uxp_addon_host_api const& host = state.hostApi;
  callHost(host.create_arraybuffer, "uxp_addon_create_arraybuffer", env, png.bytes.size(), &data, &buffer);
  if (data != nullptr) std::memcpy(data, png.bytes.data(), png.bytes.size());
  uxp_addon_value object = nullptr;
  callHost(host.create_object, "uxp_addon_create_object", env, &object);
  for (auto const& [name, number] : {std::pair<char const*, std::int32_t>{"width", out.image.width},
                                     std::pair<char const*, std::int32_t>{"height", out.image.height}}) {
    uxp_addon_value value = nullptr;
    callHost(host.create_int32, "uxp_addon_create_int32", env, number, &value);
    callHost(host.set_named_property, "uxp_addon_set_named_property", env, object, name, value);
  }
  callHost(host.set_named_property, "uxp_addon_set_named_property", env, object, "png", buffer);
  return object;
}

uxp_addon_value clearSource(uxp_addon_env env, uxp_addon_callback_info) {
  clearPreviewSource();
  return undefinedValue(env);
}

}  // namespace velto::uxpaddon
