/*
 * Fetches and checks what a node's inputs hold, and turns failed checks and failed allocations
 * into errors on the evaluation context. A node first obtains a typed pointer through one of the
 * fetching checks, then passes that image to the checks for pixels, channels and matching sizes,
 * which use the input index just to name the port. The plain queries stay silent; the others set a
 * German and an English text and hand back null, false or no value, on which the caller has to
 * stop. Nothing is kept here between calls.
 */
#include "nodes/common/node_checks.h"

#include <new>
#include <stdexcept>
#include <string>

#include "core/dense_image.h"
#include "core/gpu_image.h"
#include "core/messages.h"

namespace velto::nodes::detail {

namespace {

// An index outside the descriptor's inputs becomes its own number as text, so building an error
// message never reads past the list: index 5 of a node with two inputs gives "5".
std::string portName(const runtime::NodeDescriptor& descriptor, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= descriptor.inputs.size()) return std::to_string(index);
  return descriptor.inputs[static_cast<std::size_t>(index)].name;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

}  // namespace

// Sets no error, so a node can probe an optional input with it and carry on when it gets null.
const core::ImageBuffer* imageInput(const runtime::EvalContext& ctx, int index) {
  const core::ImageBuffer* image = ctx.input(index).getIf<core::ImageBuffer>();
  return image != nullptr && isWellFormedImage(*image) ? image : nullptr;
}

bool isWellFormedImage(const core::ImageBuffer& image) {
  const core::ImageDesc& d = image.desc;
  if (d.channels < 0 || d.channels > 4) return false;
  const std::int64_t count = core::tileCountFor(d.width) * core::tileCountFor(d.height);
  if (static_cast<std::int64_t>(image.tiles.size()) != count) return false;
  for (const auto& tile : image.tiles) {
    // The null test on the tile has to come first, since the others dereference it. A tile of an
    // image with 0 channels may lack data because it has no samples to hold.
    if (!tile || tile->channels != d.channels || (d.channels > 0 && tile->data == nullptr)) return false;
  }
  return true;
}

bool isUsableImage(const core::ImageBuffer& image) { return imageHasTiles(image) && isWellFormedImage(image); }

std::optional<ImageShape> usableImageShape(const core::Value& value) {
  // A GPU image is judged by its state alone, which is read only after empty() has ruled out a
  // missing one; its samples are not looked at.
  if (const core::GpuImage* gpu = value.getIf<core::GpuImage>()) {
    if (gpu->empty()) return std::nullopt;
    return ImageShape{gpu->state->width, gpu->state->height, gpu->state->channels};
  }
  const core::ImageBuffer* image = value.getIf<core::ImageBuffer>();
  if (image == nullptr || !isUsableImage(*image)) return std::nullopt;
  return ImageShape{image->desc.width, image->desc.height, image->desc.channels};
}

const core::ImageBuffer* requireImageInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                           int index) {
  // The caller does not own the returned image. mapInputSamples therefore takes the channel count
  // from it before takeInputForOutput may take the input over.
  if (const core::ImageBuffer* image = imageInput(ctx, index)) return image;
  const std::string port = portName(descriptor, index);
  ctx.setError(core::localizedMessage("Eingang '" + port + "' enthält kein Bild",
                                      "input '" + port + "' holds no image"));
  return nullptr;
}

bool requirePixels(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index,
                   const core::ImageBuffer& image) {
  // With a width of 0 the last column would be -1, so clamping a position to the image would leave
  // no valid column.
  if (image.desc.width >= 1 && image.desc.height >= 1) return true;
  const std::string port = portName(descriptor, index);
  ctx.setError(core::localizedMessage("Eingang '" + port + "' enthält ein leeres Bild",
                                      "input '" + port + "' holds an empty image"));
  return false;
}

const core::Curve* requireCurveInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index) {
  if (const core::Curve* curve = ctx.input(index).getIf<core::Curve>()) return curve;
  const std::string port = portName(descriptor, index);
  ctx.setError(core::localizedMessage("Eingang '" + port + "' enthält keine Kurve",
                                      "input '" + port + "' holds no curve"));
  return nullptr;
}

const core::Lut3d* requireLutInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index) {
  const core::Lut3d* lut = ctx.input(index).getIf<core::Lut3d>();
  // The bounds come before the cube, which keeps the product small: at most 129 * 129 * 129 * 3 =
  // 6440067 values, and 24 for a size of 2. A table of any other length falls through to the same
  // error as a missing one.
  if (lut != nullptr && lut->size >= 2 && lut->size <= 129) {
    const auto n = static_cast<std::size_t>(lut->size);
    if (lut->data.size() == n * n * n * 3) return lut;
  }
  const std::string port = portName(descriptor, index);
  ctx.setError(core::localizedMessage("Eingang '" + port + "' enthält keine LUT",
                                      "input '" + port + "' holds no LUT"));
  return nullptr;
}

bool requireChannels(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index,
                     const core::ImageBuffer& image, int minChannels, int maxChannels) {
  const int channels = image.desc.channels;
  // Both bounds are inclusive. Limits of 3 and 4 read "3–4" in the message, equal limits of 3 just
  // "3".
  if (channels >= minChannels && channels <= maxChannels) return true;
  const std::string port = portName(descriptor, index);
  const std::string range =
      minChannels == maxChannels ? std::to_string(minChannels)
                                 : std::to_string(minChannels) + "–" + std::to_string(maxChannels);
  ctx.setError(core::localizedMessage(
      "Eingang '" + port + "' braucht " + range + " Kanäle, hat " + std::to_string(channels),
      "input '" + port + "' needs " + range + " channels, has " + std::to_string(channels)));
  return false;
}

bool requireSameSize(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int indexA,
                     const core::ImageBuffer& a, int indexB, const core::ImageBuffer& b) {
  // Channel counts are not compared; a node that needs them equal has to check that itself.
  if (a.desc.width == b.desc.width && a.desc.height == b.desc.height) return true;
  const std::string portA = portName(descriptor, indexA);
  const std::string portB = portName(descriptor, indexB);
  const std::string sizes = sizeText(a.desc.width, a.desc.height) + ", " + sizeText(b.desc.width, b.desc.height);
  ctx.setError(core::localizedMessage(
      "Eingänge '" + portA + "' und '" + portB + "' sind verschieden groß (" + sizes + ")",
      "inputs '" + portA + "' and '" + portB + "' differ in size (" + sizes + ")"));
  return false;
}

std::optional<core::ImageBuffer> makeOutputImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                 const core::ImageDesc& desc, core::TileFill fill) {
  // The empty handlers fall through to the shared report below, so these three failures give the
  // same error. An exception of another type still leaves the function.
  try {
    return core::ImageBuffer(desc, ctx.bufferPool(), fill);
  } catch (const std::length_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::bad_alloc&) {
  }
  reportImageTooLarge(ctx, descriptor, desc.width, desc.height, desc.channels);
  return std::nullopt;
}

// The sides are 64 bits wide, so a node can report a size that an image description could not
// store. The descriptor goes unused, as the message names no port.
void reportImageTooLarge(runtime::EvalContext& ctx, const runtime::NodeDescriptor& /*descriptor*/, std::int64_t width,
                         std::int64_t height, int channels) {
  const std::string size = sizeText(width, height);
  const std::string count = std::to_string(channels);
  ctx.setError(core::localizedMessage(
      "Bild von " + size + " Pixeln mit " + count + " Kanälen ist zu groß",
      "an image of " + size + " pixels with " + count + " channels is too large"));
}

std::unique_ptr<float[]> allocateSamples(runtime::EvalContext& ctx, const runtime::NodeDescriptor& /*descriptor*/,
                                         std::size_t count) {
  try {
    // The floats are indeterminate until written, so the caller must fill them before reading. A
    // count too large to express in bytes throws a type derived from std::bad_alloc and ends in
    // the same error. A count of 0 still gives a non-null pointer, so null always means failure.
    return std::make_unique_for_overwrite<float[]>(count);
  } catch (const std::bad_alloc&) {
  }
  const std::string values = std::to_string(count);
  ctx.setError(core::localizedMessage("Arbeitsspeicher für " + values + " Werte fehlt",
                                      "no working memory for " + values + " values"));
  return nullptr;
}

}  // namespace velto::nodes::detail
