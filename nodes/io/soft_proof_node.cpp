// velto.color.softproof: shows an image as it would print through a user's
// output profile, and measures on a sample how much of it lies outside that
// profile's gamut and how much desaturation would bring it inside.
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "core/image_buffer.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/common/source_file.h"
#include "nodes/io/icc_extract.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Caps the gamut measurement at 256 × 256 = 65,536 pixels whatever the image size. One evaluation
// may run the sample through the gamut check up to ten times: at the user's shrink, at zero and
// once per bisection step.
constexpr int kMaxSampleSide = 256;
constexpr float kMaxShrink = 0.5f;
// Each step halves the interval from 0 to 0.5, so eight steps leave a width of 0.5 / 256, about
// 0.002.
constexpr int kBisectionSteps = 8;

// Moves an encoded RGB triple toward its luminance by `shrink`.
inline void desaturate(float* rgb, float shrink) {
  // Zero returns early, so an unshrunk pixel keeps its exact values and avoids rounding in the
  // blend below.
  if (shrink <= 0.0f) return;
  // Taken before the loop, which overwrites the channels it is computed from. The weights add up
  // to 1, so the weighted sum stays the same while the channels close in on it: (1, 0, 0) with a
  // shrink of 0.5 has y = 0.2126 and becomes (0.6063, 0.1063, 0.1063).
  const float y = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
  for (int c = 0; c < 3; ++c) rgb[c] = y + (rgb[c] - y) * (1.0f - shrink);
}

// Little CMS hands out profiles and transforms as plain void pointers. These deleters let
// unique_ptr release them on every early return in run; unique_ptr skips the deleter for null, so
// a failed creation can be wrapped first and tested afterwards.
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
struct ContextDeleter {
  void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;
using TransformPtr = std::unique_ptr<void, TransformDeleter>;
using ContextPtr = std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter>;

// Little CMS continues its sRGB curve below 0 on the straight segment, so
// negative samples (colours outside sRGB) cross into and out of the proofing
// transform that way; the mirrored curve would hand it another colour.
inline float encodeForLittleCms(float v) { return v < 0.0f ? 12.92f * v : encodeSrgbMirrored(v); }
// Must stay the exact inverse of the encoding above on the negative side: -0.01 is encoded to
// -0.1292 and comes back as -0.01.
inline float decodeFromLittleCms(float e) { return e < 0.0f ? e / 12.92f : decodeSrgbMirrored(e); }

// The encoded RGB a pixel shows: channels 0 to 2, or channel 0 as grey for
// one- and two-channel images.
inline void encodedPixel(const float* px, int channels, float* rgb) {
  if (channels >= 3) {
    for (int c = 0; c < 3; ++c) rgb[c] = encodeForLittleCms(px[c]);
  } else {
    rgb[0] = rgb[1] = rgb[2] = encodeForLittleCms(px[0]);
  }
}

// Whether a gamut-checked float result marks its sample as outside: the alarm
// colour (1, 0, 1), or -1 in every channel, which is how some Little CMS
// releases (2.14 among them) mark out-of-gamut samples of float transforms,
// ignoring the alarm codes.
inline bool isGamutAlarm(const float* rgb) {
  const bool alarmColour =
      std::fabs(rgb[0] - 1.0f) < 0.0001f && std::fabs(rgb[1]) < 0.0001f && std::fabs(rgb[2] - 1.0f) < 0.0001f;
  // The marker is compared exactly, unlike the alarm colour, which may arrive with small rounding
  // errors after its conversion to float. All three channels must match, as a colour outside sRGB
  // can have single negative channels.
  const bool floatMarker = rgb[0] == -1.0f && rgb[1] == -1.0f && rgb[2] == -1.0f;
  return alarmColour || floatMarker;
}

// Samples the gamut check marks as outside after desaturating by `shrink`.
std::uint32_t countOutOfGamutSamples(cmsHTRANSFORM gamutTransform, const std::vector<float>& samples, float shrink) {
  // Works on a copy, because the caller passes the same samples again with other shrink values and
  // each one has to start from the undesaturated colours.
  std::vector<float> in = samples;
  if (shrink > 0.0f) {
    for (std::size_t i = 0; i + 2 < in.size(); i += 3) desaturate(&in[i], shrink);
  }
  std::vector<float> out(in.size());
  // Little CMS counts pixels here, not floats, hence the division by 3. An empty sample gives a
  // count of 0 and the function returns 0.
  const auto count = static_cast<cmsUInt32Number>(in.size() / 3);
  cmsDoTransform(gamutTransform, in.data(), out.data(), count);
  std::uint32_t outside = 0;
  for (std::size_t i = 0; i + 2 < out.size(); i += 3) {
    if (isGamutAlarm(&out[i])) ++outside;
  }
  return outside;
}

// Control goes from evaluate to run, which reads the parameters, builds the proofing transform,
// writes the proofed image and then measures the gamut with a second transform. The path of the
// profile is the one piece of state kept between evaluations.
class SoftproofNode final : public runtime::INode {
 public:
  using INode::INode;

  // Large images or samples can make an allocation fail (bad_alloc) or ask a vector for an
  // impossible size (length_error). Both become the same node error; other exceptions pass
  // through.
  void evaluate(runtime::EvalContext& ctx) override {
    try {
      run(ctx);
    } catch (const std::bad_alloc&) {
      ctx.setError(
          core::localizedMessage("Nicht genug Speicher für den Softproof", "Not enough memory for the soft proof"));
    } catch (const std::length_error&) {
      ctx.setError(
          core::localizedMessage("Nicht genug Speicher für den Softproof", "Not enough memory for the soft proof"));
    }
  }

  // The stamp of the profile this evaluation reads, as it is now; the LUT bake
  // key, asked without the run's values, takes the file the previous
  // evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return paramFileStamp(params, "profile");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(profilePath_); }

  // Each proofed pixel is computed from the input pixel at the same position, so no neighbours are
  // needed.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  void run(runtime::EvalContext& ctx) {
    const runtime::ParamValue profileParam = ctx.param("profile");
    const std::string* pathText = std::get_if<std::string>(&profileParam);
    // Stored before the first check that can fail, so cacheSalt follows the file named last even
    // when that evaluation ends in an error.
    profilePath_ = pathText != nullptr ? *pathText : std::string();
    const std::string& path = profilePath_;
    if (path.empty()) {
      ctx.setError(core::localizedMessage("Kein Profilpfad gesetzt", "No profile path set"));
      return;
    }
    const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxIccProfileFileBytes);
    if (!bytes) {
      ctx.setError(core::localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path);
      return;
    }
    if (bytes->empty()) {
      ctx.setError(core::localizedMessage("Datei ist leer: ", "File is empty: ") + path);
      return;
    }
    // The size is passed to Little CMS as a 32-bit number. A larger file would be cut short by the
    // cast, so it takes the null branch and is reported as an invalid profile.
    ProfilePtr profile(bytes->size() <= 0xFFFFFFFFu
                           ? cmsOpenProfileFromMem(bytes->data(), static_cast<cmsUInt32Number>(bytes->size()))
                           : nullptr);
    if (!profile) {
      ctx.setError(core::localizedMessage("Kein gültiges ICC-Profil: ", "Not a valid ICC profile: ") + path);
      return;
    }
    // Serves as both ends of the transforms: colours enter as sRGB, pass through the user's
    // profile and come back as sRGB.
    ProfilePtr srgb(cmsCreate_sRGBProfile());
    if (!srgb) {
      ctx.setError(core::localizedMessage("Internes sRGB-Profil konnte nicht erzeugt werden",
                                          "Failed to create internal sRGB profile"));
      return;
    }
    const runtime::ParamValue intentParam = ctx.param("intent");
    const long long* intentValue = std::get_if<long long>(&intentParam);
    // The numbers 0 to 3 are Little CMS's own intent codes (perceptual, relative colorimetric,
    // saturation, absolute colorimetric) and also the positions of the enum labels in the
    // registration. Anything else falls back to perceptual.
    const auto intent = static_cast<cmsUInt32Number>(
        intentValue != nullptr && *intentValue >= 0 && *intentValue <= 3 ? *intentValue : 0);
    const runtime::ParamValue bpcParam = ctx.param("blackPointCompensation");
    const bool* bpcValue = std::get_if<bool>(&bpcParam);
    const bool bpc = bpcValue == nullptr || *bpcValue;
    const runtime::ParamValue shrinkParam = ctx.param("gamutShrink");
    const double* shrinkValue = std::get_if<double>(&shrinkParam);
    float shrink = shrinkValue != nullptr ? static_cast<float>(*shrinkValue) : 0.0f;
    // For example 0.8 becomes 0.5 and -0.1 becomes 0.
    shrink = shrink > 0.0f ? std::min(shrink, kMaxShrink) : 0.0f;  // NaN lands on 0

    // The soft-proofing flag is required: without it or the gamut-check flag, Little CMS ignores
    // the proofing profile and builds a plain sRGB to sRGB transform. The chosen intent applies
    // both on the way into the profile and on the way back.
    TransformPtr proof(
        cmsCreateProofingTransform(srgb.get(), TYPE_RGB_FLT, srgb.get(), TYPE_RGB_FLT, profile.get(), intent, intent,
                                   cmsFLAGS_SOFTPROOFING | (bpc ? cmsFLAGS_BLACKPOINTCOMPENSATION : 0u)));
    if (!proof) {
      ctx.setError(
          core::localizedMessage("ICC-Transform konnte nicht erstellt werden: ", "Failed to create ICC transform: ") +
          path);
      return;
    }

    const auto* input = ctx.input(0).getIf<core::ImageBuffer>();
    if (input == nullptr) return;  // the engine evaluates the node only with its image connected
    core::ImageBuffer output(input->desc, ctx.bufferPool());
    output.desc = input->desc;
    proofImage(ctx, *input, output, proof.get(), shrink);
    ctx.setOutput(
        0, core::makeValue<core::ImageBuffer>(ctx.types().findById(descriptor().outputs[0].type), std::move(output)));

    // Taken from the input, not from the proofed output, whose colours have already been through
    // the profile and would hide what lay outside. The user's shrink is not applied yet; the
    // counting function does that.
    const std::vector<float> samples = gamutSample(*input);
    // Alarm codes belong to a context, so a private one leaves those of other transforms in the
    // process alone. It is declared before the transform that uses it, so it is destroyed after
    // it; swapping the two would delete the context first.
    ContextPtr gamutContext(cmsCreateContext(nullptr, nullptr));
    if (!gamutContext) {
      ctx.setError(core::localizedMessage("Interner Kontext für Gamut-Prüfung konnte nicht erzeugt werden",
                                          "Failed to create internal context for gamut check"));
      return;
    }
    // Full red, no green, full blue in 16 bits, which is (1, 0, 1) in float and has to match the
    // alarm colour isGamutAlarm looks for.
    cmsUInt16Number alarm[cmsMAXCHANNELS] = {65535, 0, 65535};
    cmsSetAlarmCodesTHR(gamutContext.get(), alarm);
    // Black point compensation is left out here, so that setting changes the picture but not the
    // two measured values.
    TransformPtr gamut(cmsCreateProofingTransformTHR(gamutContext.get(), srgb.get(), TYPE_RGB_FLT, srgb.get(),
                                                     TYPE_RGB_FLT, profile.get(), intent, intent,
                                                     cmsFLAGS_GAMUTCHECK | cmsFLAGS_SOFTPROOFING));
    if (!gamut) {
      ctx.setError(core::localizedMessage("Gamut-Prüf-Transform konnte nicht erstellt werden: ",
                                          "Failed to create gamut-check transform: ") +
                   path);
      return;
    }
    const std::uint32_t atShrink = countOutOfGamutSamples(gamut.get(), samples, shrink);
    // The search below depends on the unshrunk image, whatever the user has set. With a shrink of
    // 0 both counts are the same, which saves a pass.
    const std::uint32_t atZero = shrink == 0.0f ? atShrink : countOutOfGamutSamples(gamut.get(), samples, 0.0f);
    double needed = 0.0;
    if (atZero >= 1) {
      float lo = 0.0f;
      // The upper end is not tested itself, so a result of 0.5 means only that no smaller tested
      // shrink cleared the sample. The search assumes that more desaturation never brings samples
      // back outside. If 0.3 were the limit, 0.25 fails and raises lo, 0.375 succeeds and lowers
      // hi, and so on until hi is about 0.301.
      float hi = kMaxShrink;
      for (int step = 0; step < kBisectionSteps; ++step) {
        const float mid = (lo + hi) / 2.0f;
        if (countOutOfGamutSamples(gamut.get(), samples, mid) == 0) {
          hi = mid;
        } else {
          lo = mid;
        }
      }
      needed = hi;
    }
    // The share is a fraction from 0 to 1 at the user's shrink: 16,384 marked samples of 65,536
    // give 0.25. An empty sample would otherwise divide zero by zero.
    const double share =
        samples.empty() ? 0.0 : static_cast<double>(atShrink) / static_cast<double>(samples.size() / 3);
    ctx.setOutput(1, core::makeValue<double>(ctx.types().findById(descriptor().outputs[1].type), share));
    ctx.setOutput(2, core::makeValue<double>(ctx.types().findById(descriptor().outputs[2].type), needed));
  }

  // Every tile row through the proofing transform at once. One- and
  // two-channel images are proofed as grey (the luminance of the proofed
  // colour); the sample after the colour ones (alpha) is copied unchanged.
  static void proofImage(runtime::EvalContext& ctx, const core::ImageBuffer& input, core::ImageBuffer& output,
                         cmsHTRANSFORM proof, float shrink) {
    const int width = input.desc.width;
    const int height = input.desc.height;
    const int channels = input.desc.channels;
    if (width < 1 || height < 1 || channels < 1) return;
    const int across = output.tilesAcross();
    const auto tileCount = static_cast<std::size_t>(across) * static_cast<std::size_t>(output.tilesDown());
    const auto stride = static_cast<std::size_t>(channels);
    ctx.parallelFor(tileCount, [&](std::size_t begin, std::size_t end) {
      // Allocated once per range of tiles, inside the task, so parallel ranges never share a row
      // buffer and the tiles of one range reuse it.
      std::vector<float> rowIn(static_cast<std::size_t>(core::kTileSize) * 3);
      std::vector<float> rowOut(rowIn.size());
      for (std::size_t t = begin; t < end; ++t) {
        const int column = static_cast<int>(t % static_cast<std::size_t>(across));
        const int row = static_cast<int>(t / static_cast<std::size_t>(across));
        // Tiles at the right and bottom edges may be only partly covered: in an image two and a
        // half tiles wide, column 2 has half a tile of pixels.
        const int tileWidth = std::min(core::kTileSize, width - column * core::kTileSize);
        const int tileHeight = std::min(core::kTileSize, height - row * core::kTileSize);
        const float* src = input.tile(column, row)->data;
        float* dst = output.mutableTile(column, row)->mutableData();
        for (int y = 0; y < tileHeight; ++y) {
          // Rows inside a tile are stored at full tile length even at the image's edge, so the
          // step uses the tile size and not the clipped width.
          const std::size_t first = static_cast<std::size_t>(y) * core::kTileSize * stride;
          for (int x = 0; x < tileWidth; ++x) {
            float* rgb = &rowIn[static_cast<std::size_t>(x) * 3];
            encodedPixel(src + first + static_cast<std::size_t>(x) * stride, channels, rgb);
            desaturate(rgb, shrink);
          }
          // Converts a whole row per call, limited to the clipped width, as the rest of the buffer
          // may still hold pixels of a wider tile.
          cmsDoTransform(proof, rowIn.data(), rowOut.data(), static_cast<cmsUInt32Number>(tileWidth));
          for (int x = 0; x < tileWidth; ++x) {
            const float* proofed = &rowOut[static_cast<std::size_t>(x) * 3];
            const std::size_t at = first + static_cast<std::size_t>(x) * stride;
            const float r = decodeFromLittleCms(proofed[0]);
            const float g = decodeFromLittleCms(proofed[1]);
            const float b = decodeFromLittleCms(proofed[2]);
            if (channels >= 3) {
              dst[at] = r;
              dst[at + 1] = g;
              dst[at + 2] = b;
              if (channels == 4) dst[at + 3] = src[at + 3];
            } else {
              // Weighted after decoding, so this is a luminance of linear values. The proof can
              // tint a grey, and a single channel would then misstate its brightness.
              dst[at] = 0.2126f * r + 0.7152f * g + 0.0722f * b;
              if (channels == 2) dst[at + 1] = src[at + 1];
            }
          }
        }
      }
    });
  }

  // At most 256 × 256 encoded RGB triples, spread evenly over the image.
  static std::vector<float> gamutSample(const core::ImageBuffer& input) {
    const int width = input.desc.width;
    const int height = input.desc.height;
    const int channels = input.desc.channels;
    if (width < 1 || height < 1 || channels < 1) return {};
    const int sw = std::min(width, kMaxSampleSide);
    const int sh = std::min(height, kMaxSampleSide);
    std::vector<float> samples(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * 3);
    float px[4] = {};
    for (int sy = 0; sy < sh; ++sy) {
      const int y = std::min(static_cast<int>(static_cast<std::int64_t>(sy) * height / sh), height - 1);
      for (int sx = 0; sx < sw; ++sx) {
        const int x = std::min(static_cast<int>(static_cast<std::int64_t>(sx) * width / sw), width - 1);
        for (int c = 0; c < std::min(channels, 3); ++c) px[c] = input.pixel(x, y, c);
        encodedPixel(px, channels, &samples[(static_cast<std::size_t>(sy) * sw + sx) * 3]);
      }
    }
    return samples;
  }

  std::string profilePath_;
};

}  // namespace

bool registerSoftproofNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.softproof";
  d.displayName = "Softproof";
  d.category = "Color";
  d.description =
      "Simuliert die Ausgabe über ein ICC-Druckprofil, z. B. ISO Coated, direkt in der Vorschau. Die Profildatei "
      "bringt der Nutzer selbst mit. Zeigt auch, welcher Anteil des Bildes außerhalb des Zielgamuts liegt.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  // The order matters: run sets these outputs by index, 0 for the image, 1 for the share and 2 for
  // the shrink.
  d.outputs = {{"image", types.image.id, false},
               {"clippedShare", types.scalar.id, false},
               {"shrinkNeeded", types.scalar.id, false}};

  runtime::ParamSpec profile;
  // This key and the three below must match the names run asks for; the profile's key is also used
  // for the cache stamp.
  profile.key = "profile";
  profile.label = "Profil";
  profile.kind = runtime::ParamKind::File;
  profile.defaultValue = std::string();
  profile.uiHint = "filepicker";
  profile.auxLabelsA = {"ICC-Profile (*.icc *.icm)"};

  runtime::ParamSpec intent;
  intent.key = "intent";
  intent.label = "Renderpriorität";
  intent.kind = runtime::ParamKind::Enum;
  // Typed as long long because run reads the intent as that type.
  intent.defaultValue = 0LL;
  intent.enumLabels = {"Perzeptiv", "Relativ farbmetrisch", "Sättigung", "Absolut farbmetrisch"};

  runtime::ParamSpec bpc;
  bpc.key = "blackPointCompensation";
  bpc.label = "Schwarzpunktkompensation";
  bpc.kind = runtime::ParamKind::Bool;
  bpc.defaultValue = true;

  runtime::ParamSpec shrink;
  shrink.key = "gamutShrink";
  shrink.label = "Gamut-Verkleinerung";
  shrink.kind = runtime::ParamKind::Float;
  shrink.defaultValue = 0.0;
  shrink.min = 0.0;
  // Equals kMaxShrink, to which run clamps the value, so a change to one needs the other.
  shrink.max = 0.5;
  shrink.uiHint = "slider";

  d.params = {profile, intent, bpc, shrink};
  return registry.registerNode(d, runtime::makeNodeFactory<SoftproofNode>(d));
}

}  // namespace velto::nodes::detail
