// velto.filter.differencekey: a subject keyed out of a fixed background by
// its difference to a clean plate (the same scene without the subject), in
// one of three metrics, optionally median-filtered against noise. Outputs the
// picture with the matte as alpha and the matte as a grey image.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/median_filter.h"
#include "nodes/mask/keyer_math.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The median radius of `denoise` at a render scale: nearest integer, halves
// away from zero, at least 1; 0 when the median is off.
int medianRadius(long long denoise, float scale) {
  // An off median stays off at every scale, since the lower bound of 1 applies only after this
  // return. With denoise 1 at scale 0.25 the product 0.25 rounds to 0 and is raised to 1, so a
  // reduced render still filters; denoise 6 at 0.5 gives 3.
  if (denoise < 1) return 0;
  return std::max(1, roundedPixels(static_cast<double>(denoise) * static_cast<double>(scale)));
}

// Colour of one pixel of n samples: channel 0 as red, channel 1 as green and
// channel 2 as blue where present, else channel 0.
inline void keyColour(const float* p, int n, float* c) {
  // Needs at least one sample. Two channels give (p0, p1, p0), so blue falls back to red and not
  // to green.
  c[0] = p[0];
  c[1] = n > 1 ? p[1] : p[0];
  c[2] = n > 2 ? p[2] : p[0];
}

// keyColour of a row of pixels of N channels, into three planes.
template <int N>
void keyColourRow(const float* __restrict p, std::size_t columns, float* __restrict red, float* __restrict green,
                  float* __restrict blue) {
  for (std::size_t x = 0; x < columns; ++x) {
    red[x] = p[x * N];
    // Both arms of the outer choice are compiled for every N, so the inner choice keeps the index
    // inside the pixel even in the arm that is not taken.
    green[x] = N > 1 ? p[x * N + (N > 1 ? 1 : 0)] : p[x * N];
    blue[x] = N > 2 ? p[x * N + (N > 2 ? 2 : 0)] : p[x * N];
  }
}

// Metric 2 takes the largest channel difference, metric 1 the difference in luma, any other value
// labDifference. For (0.5, 0.2, 0.1) against (0.4, 0.5, 0.1), metric 2 gives 0.3 while metric 1
// gives about 0.19, because the rise in red offsets part of the fall in green.
inline float colourDifference(long long metric, const float* a, const float* b) {
  if (metric == 2) {
    return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
  }
  if (metric == 1) return std::fabs(rec709Luma(a[0], a[1], a[2]) - rec709Luma(b[0], b[1], b[2]));
  return labDifference(a, b);
}

// The clean plate's red, green and blue as planes, sampled bilinearly at
// pixel-centre-aligned positions of the picture.
struct CleanPlanes {
  // Size of the clean plate. It stays 0 when the plate has the picture's size, and sample() must
  // not be called then, as its clamps need a width and height of at least 1.
  int width = 0;
  int height = 0;
  // Clean plate pixels per picture pixel: a plate 960 wide under a picture 1920 wide gives sx =
  // 0.5.
  double sx = 1.0;
  double sy = 1.0;
  std::array<std::vector<float>, 3> planes;

  void sample(int x, int y, float* c) const {
    // The half pixel shifts line up pixel centres instead of corners. With sx = 0.5, x = 3 gives
    // 3.5 * 0.5 - 0.5 = 1.25, a quarter of the way from column 1 to column 2; x = 0 gives -0.25,
    // which the clamp moves to 0.
    double u = (x + 0.5) * sx - 0.5;
    double v = (y + 0.5) * sy - 0.5;
    u = std::clamp(u, 0.0, static_cast<double>(width - 1));
    v = std::clamp(v, 0.0, static_cast<double>(height - 1));
    const int x0 = static_cast<int>(std::floor(u));
    const int y0 = static_cast<int>(std::floor(v));
    // At the last column u is width - 1 and fx is 0, so the repeated index adds nothing and only
    // keeps the read inside the plane.
    const int x1 = std::min(x0 + 1, width - 1);
    const int y1 = std::min(y0 + 1, height - 1);
    const double fx = u - x0;
    const double fy = v - y0;
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<float>& p = planes[k];
      const auto at = [&](int px, int py) { return static_cast<double>(p[static_cast<std::size_t>(py) * w + px]); };
      c[k] = static_cast<float>((1.0 - fy) * ((1.0 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                                fy * ((1.0 - fx) * at(x0, y1) + fx * at(x1, y1)));
    }
  }
};

// evaluate() writes the differences into a plane, runs the median over it, then turns each value
// into a matte sample and fills both outputs in one pass over the tiles. margin() reports how far
// the median reads, so both take the radius from medianRadius.
class DifferenceKeyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long metric = std::get<long long>(ctx.param("metric"));
    const long long denoise = std::get<long long>(ctx.param("denoise"));
    const auto threshold = static_cast<float>(std::get<double>(ctx.param("threshold")));
    const auto softness = static_cast<float>(std::get<double>(ctx.param("softness")));
    const double clipBlack = std::get<double>(ctx.param("clipBlack"));
    const double clipWhite = std::get<double>(ctx.param("clipWhite"));
    const bool invert = std::get<bool>(ctx.param("invert"));
    const ClipWindow clip = ClipWindow::of(static_cast<float>(clipBlack), static_cast<float>(clipWhite));

    const core::ImageBuffer* picture = requireImageInput(ctx, descriptor(), 0);
    // Each early return leaves before setImageOutput, so the node then sets neither output.
    if (!picture) return;
    const core::ImageBuffer* clean = requireImageInput(ctx, descriptor(), 1);
    if (!clean) return;
    const core::ImageBuffer* garbage = usableOptionalImage(ctx, 2);
    const int width = picture->desc.width;
    const int height = picture->desc.height;
    const int n = picture->desc.channels;
    // The plate's pixels are demanded only when the picture has some. An empty picture compares
    // nothing and passes with an empty plate, while a picture with pixels must not reach the
    // sampling of a plate without them.
    if (width >= 1 && height >= 1 && !requirePixels(ctx, descriptor(), 1, *clean)) return;

    core::ImageDesc imageDesc = picture->desc;
    imageDesc.channels = 4;
    core::ImageDesc matteDesc;
    matteDesc.width = width;
    matteDesc.height = height;
    matteDesc.channels = 4;
    // Both outputs get every sample of every pixel inside the image (nothing
    // for an image without channels, whose outputs stay zero).
    const core::TileFill fill = n >= 1 ? core::TileFill::ForOverwrite : core::TileFill::Zeroed;
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), imageDesc, picture, fill);
    if (!out) return;
    std::optional<core::ImageBuffer> matte = makeImageLike(ctx, descriptor(), matteDesc, picture, fill);
    if (!matte) return;

    // The differences live in a one-channel image of the picture's tile grid,
    // filtered by the median when it is on.
    core::ImageBuffer differences;
    // An empty picture skips this block and leaves `differences` without tiles, which also keeps
    // the divisions by width and height in fillDifferences away from zero.
    if (width >= 1 && height >= 1) {
      core::ImageDesc planeDesc;
      planeDesc.width = width;
      planeDesc.height = height;
      planeDesc.channels = 1;
      // Every difference inside the image is written.
      std::optional<core::ImageBuffer> plane =
          makeOutputImage(ctx, descriptor(), planeDesc, core::TileFill::ForOverwrite);
      if (!plane) return;
      fillDifferences(ctx, *picture, *clean, metric, *plane);
      // The median runs on the differences and not on the finished matte, so an outlier is removed
      // before threshold and softness can turn it into a hard speck.
      const int radius = medianRadius(denoise, ctx.renderScale());
      differences = radius >= 1 ? applyMedianFilter(ctx, *plane, radius, 0) : std::move(*plane);
    }

    // The loop zeroes the image's tiles a cancelled run skipped; the matte's
    // are zeroed after it from the same record.
    const std::size_t tileCount = matte->tiles.size();
    // The empty parentheses start every entry at false. Entries are whole bools, not packed bits
    // as in std::vector<bool>, so marks for different tiles touch different memory.
    const std::unique_ptr<bool[]> reached(new bool[tileCount]());
    withChannelCount(n, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          if (tile.index < tileCount) reached[tile.index] = true;
          // One tile index serves the picture, the differences and the output. This holds only
          // while all three have the same width and height and hence the same tile grid.
          const float* in = picture->tiles[tile.index]->data;
          float* matteTile = matte->mutableTile(tile.tx, tile.ty)->mutableData();
          alignas(32) float mattes[core::kTileSize];
          const auto columns = static_cast<std::size_t>(tile.columns);
          for (int y = 0; y < tile.rows; ++y) {
            const float* d = differences.tiles[tile.index]->data + tileOffset(0, y, 1);
            std::size_t x = 0;
            // Whole groups of lanes go first and the scalar function takes the rest of the row:
            // with eight lanes, 21 columns make two groups and five single pixels. The two
            // functions have to agree, or the end of a tile row would key differently from its
            // start.
            for (; x + core::kFloatLanes <= columns; x += core::kFloatLanes) {
              core::storeLanes(mattes + x,
                               differenceKeyMatteLanes(core::loadLanes(d + x), threshold, softness, clip, invert));
            }
            for (; x < columns; ++x) mattes[x] = differenceKeyMatte(d[x], threshold, softness, clip, invert);
            // Applied after the inversion, so the garbage mask takes pixels out whichever way the
            // matte runs: a mask sample of 1 gives 0, and 0.25 leaves three quarters of the matte.
            // It is addressed by image position, not by tile index.
            if (garbage != nullptr) {
              for (x = 0; x < columns; ++x) {
                mattes[x] *= 1.0f - maskSampleClamped(*garbage, tile.x0 + static_cast<int>(x), tile.y0 + y);
              }
            }
            const float* __restrict from = in + tileOffset(0, y, N);
            float* __restrict o = tile.out + tileOffset(0, y, 4);
            float* __restrict g = matteTile + tileOffset(0, y, 4);
            for (x = 0; x < columns; ++x) {
              const float* p = from + x * N;
              // The picture's own alpha limits the matte: alpha 0.5 with a matte of 0.8 gives 0.4.
              // Below four channels the picture counts as opaque. Both outputs get this same
              // value.
              const float a = (N >= 4 ? p[N >= 4 ? 3 : 0] : 1.0f) * mattes[x];
              // The colours are copied as they are, not multiplied by the new alpha. One and two
              // channel pictures are widened by the rule of keyColour, and channels past the
              // fourth are not carried over.
              o[x * 4] = p[0];
              o[x * 4 + 1] = N > 1 ? p[N > 1 ? 1 : 0] : p[0];
              o[x * 4 + 2] = N > 2 ? p[N > 2 ? 2 : 0] : p[0];
              o[x * 4 + 3] = a;
              g[x * 4] = a;
              g[x * 4 + 1] = a;
              g[x * 4 + 2] = a;
              g[x * 4 + 3] = 1.0f;
            }
          }
        });
      }
    });
    // Has to run before the matte is moved into its output. A tile requested for overwriting but
    // never reached would otherwise go out without defined contents.
    zeroTilesNotReached(*matte, reached.get());
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    setImageOutput(ctx, descriptor(), 1, std::move(*matte));
  }

  std::optional<int> margin(const runtime::ParamView& view) const override {
    // The median is the only step that reads neighbours in the picture's grid, so its radius is
    // the whole margin, and 0 when it is off.
    return medianRadius(viewInt(view, "denoise"), view.scale);
  }

 private:
  // The difference of every pixel of the picture to the clean plate, tile by
  // tile into `plane` (one channel, the picture's tile grid).
  static void fillDifferences(runtime::EvalContext& ctx, const core::ImageBuffer& picture,
                              const core::ImageBuffer& clean, long long metric, core::ImageBuffer& plane) {
    const int width = picture.desc.width;
    const int height = picture.desc.height;
    const int n = picture.desc.channels;
    const int nc = clean.desc.channels;
    // A plate of equal size is read straight from its tiles. Any other size is first unpacked into
    // three full planes, because the bilinear samples of one picture tile can come from several
    // plate tiles.
    const bool sameSize = clean.desc.width == width && clean.desc.height == height;
    CleanPlanes planes;
    if (!sameSize) {
      planes.width = clean.desc.width;
      planes.height = clean.desc.height;
      planes.sx = static_cast<double>(planes.width) / width;
      planes.sy = static_cast<double>(planes.height) / height;
      const std::size_t count = static_cast<std::size_t>(planes.width) * static_cast<std::size_t>(planes.height);
      for (auto& p : planes.planes) p.resize(count);
      std::vector<float> row(static_cast<std::size_t>(planes.width) * static_cast<std::size_t>(nc));
      for (int y = 0; y < planes.height; ++y) {
        copyImageRow(clean, y, row.data());
        for (int x = 0; x < planes.width; ++x) {
          float c[3];
          keyColour(row.data() + static_cast<std::size_t>(x) * nc, nc, c);
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(planes.width) + x;
          for (std::size_t k = 0; k < 3; ++k) planes.planes[k][i] = c[k];
        }
      }
    }
    // A row's colours go into six planes (picture, then clean plate) read
    // with the channel counts as constants; the colour metric works them out
    // eight at a time.
    const auto differences = [&]<int N, int NC>() {
      forEachOutputTile(ctx, plane, [&](const TileSpan& tile) {
        const float* in = picture.tiles[tile.index]->data;
        // Null when the sizes differ. The call at the end of this method then passes NC = 0, which
        // keeps the branch that reads cleanIn by rows from being chosen.
        const float* cleanIn = sameSize ? clean.tiles[tile.index]->data : nullptr;
        alignas(32) float colours[6][core::kTileSize];
        const float* const pictureColours[3] = {colours[0], colours[1], colours[2]};
        const float* const cleanColours[3] = {colours[3], colours[4], colours[5]};
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          keyColourRow<N>(in + tileOffset(0, y, N), columns, colours[0], colours[1], colours[2]);
          if constexpr (NC >= 1) {
            keyColourRow<NC>(cleanIn + tileOffset(0, y, NC), columns, colours[3], colours[4], colours[5]);
          } else {
            // NC = 0 covers two cases: a plate of another size, which is sampled, and a plate of
            // equal size whose channel count arrives as 0, which is read with the runtime count
            // nc.
            for (std::size_t x = 0; x < columns; ++x) {
              float b[3];
              if (sameSize) {
                keyColour(cleanIn + tileOffset(static_cast<int>(x), y, nc), nc, b);
              } else {
                planes.sample(tile.x0 + static_cast<int>(x), tile.y0 + y, b);
              }
              for (std::size_t k = 0; k < 3; ++k) colours[3 + k][x] = b[k];
            }
          }
          float* d = tile.out + tileOffset(0, y, 1);
          // Metric 0 is finished by the row function, and the `continue` keeps the loop below from
          // running. colourDifference therefore sees only the other metrics here.
          if (metric == 0) {
            labDifferenceRow(pictureColours, cleanColours, d, columns);
            continue;
          }
          for (std::size_t x = 0; x < columns; ++x) {
            const float a[3] = {colours[0][x], colours[1][x], colours[2][x]};
            const float b[3] = {colours[3][x], colours[4][x], colours[5][x]};
            d[x] = colourDifference(metric, a, b);
          }
        }
      });
    };
    withChannelCount(n, [&](auto pictureChannels) {
      constexpr int N = decltype(pictureChannels)::value;
      if constexpr (N >= 1) {
        // Passing 0 for a plate of another size selects the sampling branch at compile time,
        // whatever its real channel count is.
        withChannelCount(sameSize ? nc : 0, [&](auto cleanChannels) {
          differences.template operator()<N, decltype(cleanChannels)::value>();
        });
      }
    });
  }
};

}  // namespace

bool registerDifferenceKeyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.differencekey";
  d.displayName = "Differenz-Keyer";
  d.category = "Filter";
  d.description =
      "Setzt aus einem Bild und einem Leerbild derselben Szene (ohne Motiv) eine Alpha-Matte per Differenz zum "
      "Leerbild, für Foto-Boxen mit festem, nicht notwendig einfarbigem Hintergrund.";
  d.version = {0, 1, 0};
  // The order fixes the indices evaluate() uses: 0 picture, 1 clean plate, 2 garbage mask. Only
  // the last is marked true, and it is the one read through usableOptionalImage.
  d.inputs = {{"image", types.image.id, false}, {"clean", types.image.id, false}, {"garbage", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}, {"matte", types.image.id, false}};
  const auto real = [](const char* key, const char* label, double value, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = 0.0, .max = 1.0, .uiHint = hint};
  };
  // Keys and value types must match the reads in evaluate(): std::get throws when a parameter
  // holds another type, so enum and integer defaults are long long and the `real` ones double. The
  // order of the metric labels gives the numbers 0, 1 and 2 tested in colourDifference.
  d.params = {
      real("threshold", "Schwellenwert", 0.1, "slider"),
      real("softness", "Weiche Kante", 0.05, "slider"),
      {.key = "metric", .label = "Metrik", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Farbe", "Luminanz", "Maximaler Kanal"}},
      {.key = "denoise", .label = "Entrauschen", .kind = runtime::ParamKind::Int, .defaultValue = 0LL, .min = 0LL,
       .max = 16LL, .uiHint = "spinbox"},
      real("clipBlack", "Matte Schwarzpunkt", 0.0, "range"),
      real("clipWhite", "Matte Weißpunkt", 1.0, "slider"),
      {.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DifferenceKeyNode>(d));
}

}  // namespace velto::nodes::detail
