// velto.stack.contactsheet: the images of up to four inputs and then of a
// folder, in file-name order, laid out as a page of captioned cells with an
// optional title; `page` picks the page and the node outputs how many pages
// there are. Only the files of the requested page are decoded.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/canvas.h"
#include "core/color.h"
#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "core/gaussian_blur.h"
#include "core/hash.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/resample.h"
#include "core/text_kit.h"
#include "engine/area_downsample.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/compositing/contact_sheet.h"
#include "nodes/compositing/text_nodes.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/image_decode.h"
#include "nodes/print/print_layer.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace fs = std::filesystem;

namespace {

// One picture of the sheet. Either `image` is set, for an input, or `path`, for a file still to be
// decoded; buildCell tells them apart by `image` being null.
struct SheetItem {
  // Borrowed from the evaluation's inputs; the items live no longer than the evaluate call that
  // collects them.
  const core::ImageBuffer* image = nullptr;
  std::string path;
  std::string label;
};

// The two stacked parts of one cell, both RGBA and one cell width wide: the picture area and the
// caption strip below it. A worker fills its own cell, and evaluate reads `error` once all are
// done.
struct SheetCell {
  std::vector<float> imagePixels;
  std::vector<float> captionPixels;
  std::string error;  // a text block too large to draw
};

// The text in one colour on a canvas of its own size, shrunk to `maxWidth`
// when wider. False, with the text kit's message, when the block is too large.
bool renderTextCanvas(stbtt_fontinfo const& font, std::string const& text, core::Color const& colour, float sizePx,
                      int maxWidth, RgbaCanvas& canvas, std::string& error) {
  // Emptied first, so every early return leaves a canvas of no size, which draws nothing when laid
  // over another.
  canvas = RgbaCanvas();
  // Written as a negated comparison so that a NaN size is turned away too. Nothing to draw counts
  // as success.
  if (!(sizePx > 0.0f) || text.empty()) return true;
  float scale = fontScaleForSize(font, sizePx);
  const TextLines lines = decodeUtf8Lines(text);
  TextMetrics m = measureTextLines(font, lines, scale);
  if (maxWidth > 0 && maxWidth < m.width) {
    scale = scale * (static_cast<float>(maxWidth) / static_cast<float>(m.width));
    m = measureTextLines(font, lines, scale);
  }
  // Tested after shrinking, since a long text may fit once it is narrowed, and before the coverage
  // and the canvas are allocated.
  if (!textBlockFits(m.width, m.height, error)) return false;
  const std::vector<float> coverage = rasterizeTextLines(font, lines, m, scale);
  canvas = RgbaCanvas(m.width, m.height);
  for (std::size_t i = 0; i < coverage.size(); ++i) {
    float* p = canvas.pixels.data() + i * 4;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    // Coverage goes into alpha alone; the colour stays unmultiplied at the glyph edges for
    // blendOver to weigh.
    p[3] = colour.a * coverage[i];
  }
  return true;
}

// Lays the sw x sh RGBA pixels `top` over the width x height RGBA buffer with
// their top-left corner at (x0, y0); what falls outside is dropped.
void compositeOver(std::vector<float>& rgba, int width, int height, const float* top, int sw, int sh, long long x0,
                   long long y0) {
  for (int y = 0; y < sh; ++y) {
    // Target positions are 64 bits wide, so that an offset far outside the buffer is clipped
    // instead of overflowing.
    const long long ty = y0 + y;
    if (ty < 0 || ty >= height) continue;
    for (int x = 0; x < sw; ++x) {
      const long long tx = x0 + x;
      if (tx < 0 || tx >= width) continue;
      const float* t = top + (static_cast<std::size_t>(y) * static_cast<std::size_t>(sw) + x) * 4;
      float* bottom = rgba.data() + (static_cast<std::size_t>(ty) * static_cast<std::size_t>(width) + tx) * 4;
      const RgbaColor result =
          blendOver(RgbaColor{t[0], t[1], t[2], t[3]}, RgbaColor{bottom[0], bottom[1], bottom[2], bottom[3]});
      std::copy(result.begin(), result.end(), bottom);
    }
  }
}

void compositeOver(std::vector<float>& rgba, int width, int height, RgbaCanvas const& canvas, long long x0,
                   long long y0) {
  compositeOver(rgba, width, height, canvas.pixels.data(), canvas.width, canvas.height, x0, y0);
}

void fill(std::vector<float>& rgba, std::size_t pixels, core::Color const& colour) {
  rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgba[i * 4] = colour.r;
    rgba[i * 4 + 1] = colour.g;
    rgba[i * 4 + 2] = colour.b;
    rgba[i * 4 + 3] = colour.a;
  }
}

// `count` pixels of `channels` samples as RGBA: a missing green or blue
// repeats channel 0, a missing alpha is 1. `rgba` may start where `pixels`
// does: the pixels are taken from the last one down, each read before it is
// written.
void rgbaPixels(const float* pixels, int channels, std::size_t count, float* rgba) {
  // With three channels, pixel 2 is read from samples 6 to 8 and written to 8 to 11, so the
  // samples 0 to 5 of the pixels still to come stay intact. Counting upwards would overwrite them.
  for (std::size_t i = count; i-- > 0;) {
    const float* p = pixels + i * static_cast<std::size_t>(channels);
    // All four values are held before the first write, because a pixel's own source and target
    // overlap: pixel 1 of three channels reads samples 3 to 5 and writes 4 to 7.
    const float r = p[0];
    const float g = channels >= 2 ? p[1] : p[0];
    const float b = channels >= 3 ? p[2] : p[0];
    const float a = channels >= 4 ? p[3] : 1.0f;
    rgba[i * 4] = r;
    rgba[i * 4 + 1] = g;
    rgba[i * 4 + 2] = b;
    rgba[i * 4 + 3] = a;
  }
}

// An input image as dense RGBA.
std::vector<float> rgbaOf(const core::ImageBuffer& image) {
  const DenseImage dense(image);
  const std::size_t pixels = static_cast<std::size_t>(dense.width) * static_cast<std::size_t>(dense.height);
  std::vector<float> rgba(pixels * 4);
  rgbaPixels(dense.pixels.data(), dense.channels, pixels, rgba.data());
  return rgba;
}

// Row y of an input image as RGBA, made in place in the row's own buffer
// (width x 4 floats, room for the row's samples of up to four channels).
void rgbaRow(const core::ImageBuffer& image, int y, float* row) {
  copyImageRow(image, y, row);
  rgbaPixels(row, image.desc.channels, static_cast<std::size_t>(image.desc.width), row);
}

// Matches the extension without its dot and in lower case, so "photo.JPG" is looked up as "jpg"
// among the image entries of the input file types. The file's content is not looked at.
bool acceptedImageFile(fs::path const& name) {
  std::string ext = core::lowerAscii(name.extension().string());
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return std::any_of(kInputFileTypes.begin(), kInputFileTypes.end(),
                     [&](InputFileType const& t) { return t.group == "Bilder" && t.extension == ext; });
}

// Clamps while still 64 bits wide, so the narrowing to int keeps the value as long as both bounds
// fit an int.
int clampedInt(long long v, long long lo, long long hi) { return static_cast<int>(std::clamp(v, lo, hi)); }

}  // namespace

std::string replaceAll(std::string text, std::string const& pattern, std::string const& replacement) {
  // An empty pattern is found at every position, and with an empty replacement the loop below
  // would not end.
  if (pattern.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    // Searching goes on behind the inserted text, so a replacement that contains the pattern is
    // not expanded again: a folder called "{folder}" is inserted once.
    at += replacement.size();
  }
  return text;
}

// Compares the part after the last slash byte by byte. Capitals therefore come before small
// letters and "img10.png" before "img2.png"; where one name begins the other, the shorter comes
// first.
bool fileNameLess(std::string const& a, std::string const& b) {
  const std::size_t sa = a.find_last_of('/');
  const std::size_t sb = b.find_last_of('/');
  const std::string_view na = sa == std::string::npos ? std::string_view(a) : std::string_view(a).substr(sa + 1);
  const std::string_view nb = sb == std::string::npos ? std::string_view(b) : std::string_view(b).substr(sb + 1);
  const std::size_t common = std::min(na.size(), nb.size());
  const int c = common == 0 ? 0 : std::memcmp(na.data(), nb.data(), common);
  if (c != 0) return c < 0;
  return na.size() < nb.size();
}

// Lists the accepted image files directly inside the folder, without descending into subfolders.
// An empty name or a folder that cannot be opened gives an empty list, not an error.
std::vector<std::string> listSheetFolder(std::string const& folder) {
  std::vector<std::string> files;
  if (folder.empty()) return files;
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); ++it) {
    std::error_code typeError;
    // An entry whose type cannot be determined is skipped like a subfolder, and the listing goes
    // on.
    if (!it->is_regular_file(typeError) || typeError) continue;
    if (acceptedImageFile(it->path().filename())) files.push_back(it->path().string());
  }
  // Directory iteration has no specified order, while both the cell positions and the cache key
  // depend on the order of this list.
  std::sort(files.begin(), files.end(), fileNameLess);
  return files;
}

// Splits the page into margins, title band, cells and caption strips. For 2480 x 3508 pixels, 4
// columns, 3 rows, margin 3, gap 1.5, caption 8 and no title, the margin is 74 and the gap 37.
// That leaves 2332 x 3360 pixels and cells of 555 x 1095, each split into 1007 rows of picture and
// 88 of caption. `columns` and `rows` must be at least 1, as they divide.
SheetGeometry sheetGeometry(int pageW, int pageH, long long columns, long long rows, double marginPercent,
                            double gapPercent, double captionSize, bool hasTitle) {
  SheetGeometry g;
  g.pageW = pageW;
  g.pageH = pageH;
  // Margins and gaps beyond the page place nothing on it either way.
  g.margin = roundToInt(marginPercent / 100.0 * pageW, 0, pageW);
  // Like the margin, the gap is a share of the page width in both directions, so horizontal and
  // vertical spacing are equal.
  g.gap = roundToInt(gapPercent / 100.0 * pageW, 0, pageW);
  if (hasTitle) {
    // The title follows the caption size but is measured against the page: 8 percent of 3508 rows
    // times 1.2 gives about 337 pixels, and the band takes 1.6 times that, 539 rows.
    g.titleSize = std::max(4.0f, static_cast<float>(captionSize / 100.0 * pageH * 1.2));
    g.titleBand = roundToInt(static_cast<double>(g.titleSize) * 1.6, 0, 4 * pageH);
  }
  g.availWidth = std::max(1, pageW - 2 * g.margin);
  g.availHeight = std::max(1, pageH - g.titleBand - 2 * g.margin);
  // Wide gaps can use up more than the page has: with a gap of 1240 pixels, three of them exceed
  // the 2332 available and the quotient is negative. The cell is then held at one pixel, so that
  // later sizes stay positive.
  g.cellWidth = std::max(1, clampedInt((g.availWidth - static_cast<long long>(g.gap) * (columns - 1)) / columns,
                                       -pageW, pageW));
  g.cellHeight = std::max(1, clampedInt((g.availHeight - static_cast<long long>(g.gap) * (rows - 1)) / rows,
                                        -pageH, pageH));
  g.captionHeight = roundToInt(captionSize / 100.0 * g.cellHeight, 1, g.cellHeight);
  // Keeps one row for the picture. In a cell one pixel high the caption strip shrinks to 0 rows.
  if (g.captionHeight > g.cellHeight - 1) g.captionHeight = g.cellHeight - 1;
  g.imageHeight = std::max(1, g.cellHeight - g.captionHeight);
  // Three quarters of the strip leave room above and below the letters: a strip of 88 rows gets a
  // 66 pixel font.
  g.captionFont = std::max(1.0f, static_cast<float>(g.captionHeight) * 0.75f);
  return g;
}

// `index` counts from 0 over the whole sheet, not the page, so with 12 cells a page the second
// page starts at number 13. The modes follow the order of the "caption" parameter's labels; any
// other value, 0 included, gives no text.
std::string captionText(long long caption, long long index, std::string const& label) {
  // Drops the last extension alone, so "a.b.jpg" becomes "a.b". Labels of inputs, such as
  // "image1", have none and stay whole.
  const std::string stem = fs::path(label).stem().string();
  switch (caption) {
    case 1: return label;
    case 2: return stem;
    case 3: return std::to_string(index + 1);
    case 4: return std::to_string(index + 1) + ". " + stem;
    default: return std::string();
  }
}

// Paints the rows from rowBegin up to, but not including, rowEnd: the background first, then the
// layers in list order, later ones on top. A row depends on nothing outside itself but the layers,
// so separate bands can be painted at the same time. Each layer must hold width x height RGBA
// pixels.
void composeSheetRows(float* page, int pageW, int pageH, core::Color const& background,
                      std::vector<SheetLayer> const& layers, int rowBegin, int rowEnd) {
  // The caller may pass an end beyond the page, as the last band does when the page height is no
  // multiple of the band height.
  rowBegin = std::max(rowBegin, 0);
  rowEnd = std::min(rowEnd, pageH);
  if (pageW < 1 || rowEnd <= rowBegin) return;
  const auto width = static_cast<std::size_t>(pageW);
  for (int y = rowBegin; y < rowEnd; ++y) {
    float* p = page + static_cast<std::size_t>(y) * width * 4;
    for (std::size_t i = 0; i < width; ++i) {
      p[i * 4] = background.r;
      p[i * 4 + 1] = background.g;
      p[i * 4 + 2] = background.b;
      p[i * 4 + 3] = background.a;
    }
  }
  for (SheetLayer const& layer : layers) {
    // An empty text canvas or a caption strip of 0 rows has no pixels to read.
    if (layer.pixels == nullptr || layer.width < 1 || layer.height < 1) continue;
    // The layer's rectangle is cut to the band and the page here, so the inner loops need no test
    // per pixel.
    const long long top = std::max<long long>(rowBegin, layer.y);
    const long long bottom = std::min<long long>(rowEnd, layer.y + layer.height);
    const long long left = std::max<long long>(0, layer.x);
    const long long right = std::min<long long>(pageW, layer.x + layer.width);
    for (long long ty = top; ty < bottom; ++ty) {
      // Rows cut off above the band are skipped in the layer as well, by counting from the layer's
      // own top edge.
      const float* t = layer.pixels + static_cast<std::size_t>(ty - layer.y) * static_cast<std::size_t>(layer.width) * 4;
      float* row = page + static_cast<std::size_t>(ty) * width * 4;
      for (long long tx = left; tx < right; ++tx) {
        const float* a = t + static_cast<std::size_t>(tx - layer.x) * 4;
        float* b = row + static_cast<std::size_t>(tx) * 4;
        const RgbaColor result = blendOver(RgbaColor{a[0], a[1], a[2], a[3]}, RgbaColor{b[0], b[1], b[2], b[3]});
        std::copy(result.begin(), result.end(), b);
      }
    }
  }
}

namespace {

// Lists the folder, lays out the page, builds the cells in parallel and then paints them onto the
// page in parallel bands. Its members hold what the last evaluation listed and resolved, for the
// cacheSalt without arguments.
class ContactSheetNode final : public runtime::INode {
 public:
  using INode::INode;

  // The folder's pictures and the font this evaluation reads, as they are
  // now: a file added, removed or rewritten changes the key. The LUT bake
  // key, asked without the run's values, takes what the previous evaluation
  // listed and resolved.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    const std::string folder = viewText(params, "folder");
    // Lists the folder anew instead of using the members, which may still describe an earlier run
    // with other parameters.
    return sheetSalt(folder, listSheetFolder(folder), fontFileStamp(params));
  }
  std::uint64_t cacheSalt() const override {
    return sheetSalt(listedFolder_, listedFiles_, fileStamp(resolvedFontPath_));
  }

  // The order of the steps matters: the page count has to be known before the title text, the
  // title text before the geometry, and the geometry before any cell is built. Both outputs are
  // set at the very end, so a return on error or cancellation leaves them unset by this run.
  void evaluate(runtime::EvalContext& ctx) override {
    const std::string folder = std::get<std::string>(ctx.param("folder"));
    // Repeats the parameter's limits, because cellsPerPage divides below and must not be 0; it
    // lies between 1 and 144.
    const long long columns = std::clamp(std::get<long long>(ctx.param("columns")), 1LL, 12LL);
    const long long rows = std::clamp(std::get<long long>(ctx.param("rows")), 1LL, 12LL);
    const long long page = std::max(std::get<long long>(ctx.param("page")), 1LL);
    const long long pageWidth = std::get<long long>(ctx.param("pageWidth"));
    const long long pageHeight = std::get<long long>(ctx.param("pageHeight"));
    const double marginPercent = std::get<double>(ctx.param("margin"));
    const double gapPercent = std::get<double>(ctx.param("gap"));
    const core::Color background = std::get<core::Color>(ctx.param("background"));
    const core::Color cellBackground = std::get<core::Color>(ctx.param("cellBackground"));
    const long long fit = std::get<long long>(ctx.param("fit"));
    const long long caption = std::get<long long>(ctx.param("caption"));
    const double captionSize = std::get<double>(ctx.param("captionSize"));
    const core::Color captionColor = std::get<core::Color>(ctx.param("captionColor"));
    const std::string fontFile = std::get<std::string>(ctx.param("fontFile"));
    const std::string title = std::get<std::string>(ctx.param("title"));
    const long long cellsPerPage = columns * rows;

    std::vector<SheetItem> items;
    for (int port = 0; port < 4; ++port) {
      if (const core::ImageBuffer* image = usableImageInput(ctx, port)) {
        // A port without a usable image leaves no empty cell, yet the label keeps the port's
        // number: images at the first and third port fill the first two cells as "image1" and
        // "image3".
        items.push_back({image, std::string(), "image" + std::to_string(port + 1)});
      }
    }
    listedFolder_ = folder;
    // Cleared before the new listing, so that an exception from it does not leave the old files
    // paired with the new folder name.
    listedFiles_.clear();
    listedFiles_ = listSheetFolder(folder);
    for (std::string const& path : listedFiles_) {
      items.push_back({nullptr, path, fs::path(path).filename().string()});
    }
    const long long n = static_cast<long long>(items.size());
    // Rounds up: 25 pictures at 12 a page make 3 pages. A sheet without pictures still counts as
    // one page.
    const long long pageCount = n == 0 ? 1 : (n + cellsPerPage - 1) / cellsPerPage;

    // Page size and the layout in whole pixels.
    const double scale = ctx.renderScale();
    // The page follows the render scale, so 2480 pixels at a scale of 0.25 become 620. At least
    // one pixel remains at very small scales.
    const double pageWD = std::max(1.0, std::round(static_cast<double>(pageWidth) * scale));
    const double pageHD = std::max(1.0, std::round(static_cast<double>(pageHeight) * scale));
    // The page canvas, the output image and the cells (together about one
    // page) must fit before any of them is made.
    if (!layerFitsMemory(ctx, descriptor(), roundToInt64(pageWD), roundToInt64(pageHD), 4, 48)) return;

    std::string titleText = title;
    {
      std::string name = fs::path(folder).filename().string();
      // A folder written with a trailing slash has an empty last component; the title then shows
      // the path as it was entered.
      if (name.empty()) name = folder;
      titleText = replaceAll(titleText, "{folder}", name);
      // The closing brace belongs to the pattern, so "{page}" does not match the beginning of
      // "{pages}".
      titleText = replaceAll(titleText, "{page}", std::to_string(page));
      titleText = replaceAll(titleText, "{pages}", std::to_string(pageCount));
    }
    // Whether there is a title is decided after the placeholders are filled in: a title of just
    // "{folder}" without a folder is empty and reserves no band.
    const SheetGeometry g = sheetGeometry(static_cast<int>(pageWD), static_cast<int>(pageHD), columns, rows,
                                          marginPercent, gapPercent, captionSize, !titleText.empty());

    // The font: needed for captions and the title, tried for the failure
    // labels of files.
    resolvedFontPath_.clear();
    // Captions and a title cannot do without a font, so failing to load one is an error for them.
    // Failure labels can: their cells then stay plain red.
    const bool fontNeeded = caption != 0 || !titleText.empty();
    // Must outlive `font`, because stbtt_fontinfo points into these bytes instead of copying them.
    std::vector<unsigned char> fontBytes;
    stbtt_fontinfo font;
    bool fontOk = false;
    if (fontNeeded || !listedFiles_.empty()) {
      std::string error;
      // The resolved path goes straight into the member, from which cacheSalt later takes the
      // font's stamp.
      const FontLoad load = loadNodeFont(fontFile, resolvedFontPath_, fontBytes, font, error);
      fontOk = load == FontLoad::Loaded;
      if (!fontOk && fontNeeded) {
        ctx.setError(std::move(error));
        return;
      }
    }

    // Cells.
    std::vector<SheetCell> cells(static_cast<std::size_t>(cellsPerPage));
    // With 25 pictures and 12 cells, page 3 starts at index 24 and shows one picture, while page 9
    // starts at 25 and shows empty cells. Comparing by division first avoids multiplying a very
    // large page number.
    const long long firstIndex = (page - 1) > n / cellsPerPage ? n : (page - 1) * cellsPerPage;
    const std::string failureLabel = core::localizedMessage("Fehler", "Error");
    // Each index is one cell written by one worker; the items, the geometry and the font are
    // shared and just read.
    ctx.parallelFor(cells.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        buildCell(ctx, cells[i], firstIndex + static_cast<long long>(i), items, g, fit, caption, cellBackground,
                  captionColor, fontOk ? &font : nullptr, failureLabel);
      }
    });
    if (ctx.isCancelled()) return;
    // Workers leave their message in their own cell and it is reported here, so the error shown is
    // that of the first cell in page order, whichever worker finished first.
    for (SheetCell const& cell : cells) {
      if (!cell.error.empty()) {
        ctx.setError(std::string(cell.error));
        return;
      }
    }

    // The page: the title and the cells over the background, bands of rows
    // on the workers.
    RgbaCanvas titleCanvas;
    // The layers point into titleCanvas and the cells without owning them, so neither may be
    // resized or destroyed until the page is composed.
    std::vector<SheetLayer> layers;
    if (!titleText.empty() && fontOk) {
      std::string error;
      if (!renderTextCanvas(font, titleText, captionColor, g.titleSize, static_cast<int>(g.availWidth * 0.95),
                            titleCanvas, error)) {
        ctx.setError(std::move(error));
        return;
      }
      // Centred between the margins and, in height, within the title band, which begins at the top
      // edge of the page. A canvas larger than its space starts at the edge instead of at a
      // negative offset.
      layers.push_back({titleCanvas.pixels.data(), titleCanvas.width, titleCanvas.height,
                        g.margin + std::max(0, (g.availWidth - titleCanvas.width) / 2),
                        std::max(0, (g.titleBand - titleCanvas.height) / 2)});
    }
    for (long long r = 0; r < rows; ++r) {
      for (long long c = 0; c < columns; ++c) {
        // Cells run row by row from the left, matching the order in which indices were handed to
        // buildCell.
        SheetCell const& cell = cells[static_cast<std::size_t>(r * columns + c)];
        // With a margin of 74, cells 555 wide and a gap of 37, the second column starts at 666.
        const long long x0 = g.margin + c * (g.cellWidth + static_cast<long long>(g.gap));
        const long long y0 = g.titleBand + g.margin + r * (g.cellHeight + static_cast<long long>(g.gap));
        // The sizes come from the geometry, not from the vectors, so buildCell has to give both
        // vectors exactly these dimensions, even for an empty cell.
        layers.push_back({cell.imagePixels.data(), g.cellWidth, g.imageHeight, x0, y0});
        layers.push_back({cell.captionPixels.data(), g.cellWidth, g.captionHeight, x0, y0 + g.imageHeight});
      }
    }
    // Left uninitialised, because composeSheetRows writes the background into every pixel of its
    // rows before it reads any, and the bands together cover all rows.
    core::UninitVector<float> canvas(static_cast<std::size_t>(g.pageW) * static_cast<std::size_t>(g.pageH) * 4);
    // Rounded up to cover the remainder: 3508 rows make 110 bands, the last of which starts at row
    // 3488 and is cut from 3520 to 3508.
    const auto bands = static_cast<std::size_t>((g.pageH + kPageBandRows - 1) / kPageBandRows);
    ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
      for (std::size_t band = begin; band < end; ++band) {
        const int y0 = static_cast<int>(band) * kPageBandRows;
        composeSheetRows(canvas.data(), g.pageW, g.pageH, background, layers, y0, y0 + kPageBandRows);
      }
    });
    if (ctx.isCancelled()) return;

    core::ImageDesc desc;
    desc.width = g.pageW;
    desc.height = g.pageH;
    desc.channels = 4;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), desc);
    if (!out) return;
    // The page is composed densely and then copied into the output's tiles, one index per tile.
    ctx.parallelFor(static_cast<std::size_t>(out->tilesAcross()) * static_cast<std::size_t>(out->tilesDown()),
                    CopyDenseToTiles{out->tilesAcross(), &*out, g.pageW, 4, canvas.data()});
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
    ctx.setOutput(1, core::makeValue<double>(ctx.types().findById(descriptor().outputs[1].type),
                                             static_cast<double>(pageCount)));
  }

 private:
  // Page rows per band of the page's composition.
  static constexpr int kPageBandRows = 32;

  // Runs on a worker and writes to nothing but its own cell. Both areas get their full size and
  // background first, so every return below leaves a cell that can be laid on the page.
  static void buildCell(core::ComputeContext& ctx, SheetCell& cell, long long idx, std::vector<SheetItem> const& items, SheetGeometry const& g,
                        long long fit, long long caption, core::Color const& cellBackground,
                        core::Color const& captionColor, stbtt_fontinfo const* font, std::string const& failureLabel) {
    const int cw = g.cellWidth;
    const int ih = g.imageHeight;
    fill(cell.imagePixels, static_cast<std::size_t>(cw) * static_cast<std::size_t>(ih), cellBackground);
    fill(cell.captionPixels, static_cast<std::size_t>(cw) * static_cast<std::size_t>(std::max(g.captionHeight, 0)),
         cellBackground);
    // Past the last picture the cell stays plain background, without a caption.
    if (idx >= static_cast<long long>(items.size())) return;
    SheetItem const& item = items[static_cast<std::size_t>(idx)];

    // A file that cannot be decoded does not fail the sheet; its cell is marked and the other
    // cells go on.
    bool failed = false;
    if (item.image != nullptr) {
      placeInputPicture(ctx, cell, *item.image, cw, ih, fit == 1);
    } else {
      failed = !placeFilePicture(ctx, cell, item.path, cw, ih, fit == 1);
    }
    if (failed) {
      // Repaints the whole picture area, then sets the label in white at 16 percent of its height,
      // narrowed to 90 percent of its width if needed.
      fill(cell.imagePixels, static_cast<std::size_t>(cw) * static_cast<std::size_t>(ih),
           core::Color{0.72f, 0.2f, 0.2f, 1.0f});
      if (font != nullptr) {
        RgbaCanvas label;
        if (!renderTextCanvas(*font, failureLabel, core::Color{1.0f, 1.0f, 1.0f, 1.0f},
                              std::max(1.0f, static_cast<float>(ih) * 0.16f), static_cast<int>(cw * 0.9), label,
                              cell.error)) {
          return;
        }
        compositeOver(cell.imagePixels, cw, ih, label, std::max(0, (cw - label.width) / 2),
                      std::max(0, (ih - label.height) / 2));
      }
    }

    // A failed file gets its caption too, so the reader can see which one could not be read.
    if (caption == 0 || font == nullptr) return;
    const std::string text = captionText(caption, idx, item.label);
    if (text.empty()) return;
    RgbaCanvas c;
    // A caption wider than 95 percent of the cell is set smaller rather than cut: in a cell of 555
    // pixels the limit is 527.
    if (!renderTextCanvas(*font, text, captionColor, g.captionFont, static_cast<int>(cw * 0.95), c, cell.error)) return;
    compositeOver(cell.captionPixels, cw, g.captionHeight, c, std::max(0, (cw - c.width) / 2),
                  std::max(0, (g.captionHeight - c.height) / 2));
  }

  // The size a w x h picture is scaled to, to fit (or to fill) a cw x ih area.
  struct ScaledSize {
    // 64 bits wide because filling can stretch the long side of a thin picture enormously: 30000 x
    // 1 pixels filling 555 x 1007 become 30,210,000 x 1007.
    std::int64_t w = 1;
    std::int64_t h = 1;
    bool same = false;    // the picture as it is
    bool shrink = false;  // no side grows: an area reduction
  };
  // One factor for both sides keeps the proportions. A 4000 x 3000 picture in a 555 x 1007 area
  // has the factors 0.139 and 0.336: fitting takes the smaller and gives 555 x 416, filling the
  // larger and gives 1343 x 1007. Both picture sides must be at least 1, as they divide.
  static ScaledSize scaledSize(int w, int h, int cw, int ih, bool fillMode) {
    const double sx = static_cast<double>(cw) / w;
    const double sy = static_cast<double>(ih) / h;
    const double s = fillMode ? std::max(sx, sy) : std::min(sx, sy);
    ScaledSize size;
    // Rounding could take the short side of a very thin picture to 0, so it is held at one pixel.
    size.w = std::max<std::int64_t>(1, roundToInt64(s * w));
    size.h = std::max<std::int64_t>(1, roundToInt64(s * h));
    size.same = size.w == w && size.h == h;
    // Also true when the size is unchanged, so callers have to look at `same` as well before they
    // start a reduction.
    size.shrink = size.w <= w && size.h <= h;
    return size;
  }

  // The picture scaled to fit (or to fill and cropped) into the cell's
  // picture area. Filling computes only the visible window of the enlarged
  // picture: a picture one pixel high would otherwise grow to gigabytes.
  static void placePicture(core::ComputeContext& ctx, SheetCell& cell, std::vector<float> const& pixels, int w, int h, int cw, int ih,
                           bool fillMode) {
    const ScaledSize size = scaledSize(w, h, cw, ih, fillMode);
    const std::int64_t newW = size.w;
    const std::int64_t newH = size.h;
    // A fitted picture is no larger than the cell, so computing it whole costs little even when it
    // is enlarged.
    if (!fillMode) {
      std::vector<float> scaled;
      if (size.same) {
        scaled = pixels;
      } else if (size.shrink) {
        scaled = engine::areaDownsample(ctx, pixels, w, h, static_cast<int>(newW), static_cast<int>(newH), 4);
      } else {
        scaled = resamplePixelsBilinear(pixels, w, h, static_cast<int>(newW), static_cast<int>(newH), 4);
      }
      placeScaled(cell, scaled, 0, 0, newW, size, cw, ih, fillMode);
      return;
    }
    if (size.same) {
      placeScaled(cell, pixels, 0, 0, newW, size, cw, ih, fillMode);
    } else if (size.shrink) {
      placeScaled(cell, engine::areaDownsample(ctx, pixels, w, h, static_cast<int>(newW), static_cast<int>(newH), 4),
                  0, 0, newW, size, cw, ih, fillMode);
    } else {
      // A 300 x 300 picture filling 555 x 1007 grows to 1007 x 1007, and just the 555 columns from
      // 226 on are resampled. These offsets must stay the same as those in placeScaled, which
      // looks up the window by them.
      const std::int64_t offX = std::max<std::int64_t>(0, (newW - cw) / 2);
      const std::int64_t offY = std::max<std::int64_t>(0, (newH - ih) / 2);
      // Keeps the window's start inside the scaled picture, and the sizes below end it at the
      // picture's edge, so it holds at least one pixel and none from outside.
      const std::int64_t partX = std::min(offX, newW - 1);
      const std::int64_t partY = std::min(offY, newH - 1);
      const std::int64_t partW = std::min<std::int64_t>(cw, newW - partX);
      placeScaled(cell,
                  resamplePixelsBilinearWindow(pixels, w, h, newW, newH, 4, partX, partY, static_cast<int>(partW),
                                               static_cast<int>(std::min<std::int64_t>(ih, newH - partY))),
                  partX, partY, partW, size, cw, ih, fillMode);
    }
  }

  // An input image into the cell. A picture that shrinks is reduced from its
  // tiles' rows, so no dense copy of it is made: at photo sizes four inputs
  // in their cells at once would otherwise each hold two copies of the photo.
  static void placeInputPicture(core::ComputeContext& ctx, SheetCell& cell, const core::ImageBuffer& image, int cw,
                                int ih, bool fillMode) {
    const int w = image.desc.width;
    const int h = image.desc.height;
    // A picture without pixels leaves the cell's background; it would otherwise be divided by in
    // scaledSize.
    if (w < 1 || h < 1) return;
    const ScaledSize size = scaledSize(w, h, cw, ih, fillMode);
    // An unchanged or enlarged picture takes the dense way; the reduction by rows serves real
    // shrinking alone.
    if (!size.shrink || size.same) {
      placePicture(ctx, cell, rgbaOf(image), w, h, cw, ih, fillMode);
      return;
    }
    const auto rowSamples = static_cast<std::size_t>(size.w) * 4;
    std::vector<float> scaled(rowSamples * static_cast<std::size_t>(size.h));
    // The row buffer is widened to RGBA in place, so it needs room for four floats per source
    // pixel whatever the image's channel count.
    const SourceRowReader reader = [&image](int y, float* row) { rgbaRow(image, y, row); };
    // Each finished row goes to the place its number gives, so the result does not depend on the
    // order in which rows arrive.
    const ResampledRowSink sink = [&scaled, rowSamples](int y, const float* samples) {
      std::copy_n(samples, rowSamples, scaled.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * rowSamples));
    };
    // Lets the reduction share its work through the same context that already runs the cells.
    const core::ParallelForFn loop = [&ctx](std::size_t count, std::function<void(std::size_t, std::size_t)> const& body) {
      ctx.parallelFor(count, body);
    };
    engine::areaDownsampleRows(loop, reader, w, h, static_cast<int>(size.w), static_cast<int>(size.h), 4, sink);
    placeScaled(cell, scaled, 0, 0, size.w, size, cw, ih, fillMode);
  }

  // The scaled picture (size.w x size.h) into the cell's picture area:
  // `part` holds it from (partX, partY) on, rows of partW pixels, all of it
  // when fitting. Centred when fitting; when filling, pixel (x, y) of the
  // area shows the scaled pixel (offX + x, offY + y), held at the last
  // column and row.
  static void placeScaled(SheetCell& cell, std::vector<float> const& part, std::int64_t partX, std::int64_t partY,
                          std::int64_t partW, ScaledSize const& size, int cw, int ih, bool fillMode) {
    const std::int64_t newW = size.w;
    const std::int64_t newH = size.h;
    if (!fillMode) {
      const int sw = static_cast<int>(newW);
      const int sh = static_cast<int>(newH);
      // Laid over the cell background rather than copied, so transparent parts of a picture show
      // the cell's colour.
      compositeOver(cell.imagePixels, cw, ih, part.data(), sw, sh, std::max(0, (cw - sw) / 2),
                    std::max(0, (ih - sh) / 2));
      return;
    }
    // The visible window is centred in the scaled picture, so what is cropped is split between
    // opposite sides.
    const std::int64_t offX = std::max<std::int64_t>(0, (newW - cw) / 2);
    const std::int64_t offY = std::max<std::int64_t>(0, (newH - ih) / 2);
    std::vector<float> area(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ih) * 4);
    for (int y = 0; y < ih; ++y) {
      const std::int64_t py = std::min<std::int64_t>(offY + y, newH - 1) - partY;
      for (int x = 0; x < cw; ++x) {
        // Positions are found in the scaled picture first and then shifted to where `part` begins.
        // With an offset of 226, the area's first column reads column 226 of a whole picture, or
        // column 0 of a window that starts at 226.
        const std::int64_t px = std::min<std::int64_t>(offX + x, newW - 1) - partX;
        std::copy_n(part.begin() + static_cast<std::ptrdiff_t>((py * partW + px) * 4), 4,
                    area.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * cw + x) * 4));
      }
    }
    compositeOver(cell.imagePixels, cw, ih, area.data(), cw, ih, 0, 0);
  }

  // A file's picture into the cell. A picture that shrinks is reduced from
  // the decoder's rows as they come, so no float copy of the whole of it is
  // made: at photo sizes, twelve cells decoding at once would otherwise each
  // take hundreds of megabytes of fresh memory, most of the page's time.
  // Pictures that the file's orientation turns, or whose rows a reader hands
  // over out of order, are decoded whole instead. False when the file cannot
  // be decoded.
  static bool placeFilePicture(core::ComputeContext& ctx, SheetCell& cell, std::string const& path, int cw, int ih,
                               bool fillMode) {
    // What the decoder's callbacks gather. They and the feed hold references to this one object,
    // so it must stay in place until decoding has ended.
    struct Rows {
      int w = 0;
      int h = 0;
      ScaledSize size;
      std::unique_ptr<engine::AreaRowFeed> feed;  // when the picture shrinks
      std::vector<float> scaled;                  // the feed's result
      std::vector<float> whole;                   // otherwise the picture
      bool disordered = false;
    } rows;
    DecodedRowSink sink;
    sink.start = [&rows, cw, ih, fillMode](int width, int height) {
      // Each start begins from an empty state, so that nothing from an earlier start is mixed into
      // the new picture.
      rows = Rows();
      rows.w = width;
      rows.h = height;
      // No buffer is made for a picture without pixels; the size test after decoding then leaves
      // the cell's background.
      if (width < 1 || height < 1) return;
      rows.size = scaledSize(width, height, cw, ih, fillMode);
      if (rows.size.shrink && !rows.size.same) {
        const auto rowSamples = static_cast<std::size_t>(rows.size.w) * 4;
        // Allocated before the feed is made, since the feed's callback writes its finished rows
        // straight into it.
        rows.scaled.assign(rowSamples * static_cast<std::size_t>(rows.size.h), 0.0f);
        rows.feed = std::make_unique<engine::AreaRowFeed>(
            width, height, static_cast<int>(rows.size.w), static_cast<int>(rows.size.h), 4,
            [&rows, rowSamples](int y, const float* samples) {
              std::copy_n(samples, rowSamples, rows.scaled.begin() + static_cast<std::ptrdiff_t>(y * rowSamples));
            });
      } else {
        // An enlarged or unchanged picture is kept whole, because it is placed by placePicture
        // once decoding is done.
        rows.whole.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0.0f);
      }
    };
    sink.row = [&rows](int y, const float* row) {
      const auto rowSamples = static_cast<std::size_t>(rows.w) * 4;
      if (!rows.feed) {
        // The whole picture accepts rows in any order, as each is stored by its number.
        std::copy_n(row, rowSamples, rows.whole.begin() + static_cast<std::ptrdiff_t>(y * rowSamples));
      } else if (y != rows.feed->rowsTaken()) {
        // The feed reduces rows strictly from the top down. A row out of turn is dropped, and the
        // flag has the whole result thrown away below.
        rows.disordered = true;
      } else {
        rows.feed->push(row);
      }
    };
    std::string message;
    const RowDecode done = decodeImageFileToRows(path, message, nullptr, sink, DecodeOptions{});
    if (done == RowDecode::Failed) return false;
    // A decode that delivers too few rows leaves output rows at zero, which would show as a
    // transparent strip; such a result is not used.
    const bool complete = !rows.feed || rows.feed->rowsFinished() == static_cast<int>(rows.size.h);
    if (done == RowDecode::NeedsTurning || rows.disordered || !complete) {
      // Lets go of the partial buffers before the second decode, which needs memory for the full
      // picture.
      rows = Rows();
      std::optional<DecodedImage> decoded = decodeImageFileToLinear(path, message, nullptr, DecodeOptions{});
      if (!decoded) return false;
      // A decoded picture without pixels is no failure: the cell stays empty instead of turning
      // red.
      if (decoded->width >= 1 && decoded->height >= 1) {
        placePicture(ctx, cell, decoded->pixels, decoded->width, decoded->height, cw, ih, fillMode);
      }
      return true;
    }
    if (rows.w < 1 || rows.h < 1) return true;
    if (rows.feed) {
      placeScaled(cell, rows.scaled, 0, 0, rows.size.w, rows.size, cw, ih, fillMode);
    } else {
      // Works out the scaled size again from the same numbers, so it comes to the same choice as
      // the start callback did.
      placePicture(ctx, cell, rows.whole, rows.w, rows.h, cw, ih, fillMode);
    }
    return true;
  }

  // Both cache functions build their key here, so equal folders, files and fonts give equal keys.
  // The files enter in list order, one stamp each, which makes an added, removed or changed file
  // alter the sequence.
  static std::uint64_t sheetSalt(std::string const& folder, std::vector<std::string> const& files,
                                 std::uint64_t fontStamp) {
    core::Fnv1a64 h;
    h.updateSized(folder);
    for (std::string const& path : files) h.mixWord(fileStamp(path));
    return core::fnvStep(h.value(), fontStamp);
  }

  // Written by evaluate and read by the const cacheSalt, so they describe the previous evaluation
  // and are empty before the first.
  std::string listedFolder_;
  std::vector<std::string> listedFiles_;
  std::string resolvedFontPath_;
};

}  // namespace

// The keys, port order and enum order given here are what evaluate relies on: it fetches
// parameters by these names and with exactly these value types.
bool registerContactSheetNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.stack.contactsheet";
  d.displayName = "Kontaktabzug";
  d.category = "IO";
  d.description =
      "Legt einen Ordner voller Bilder als beschriftete Raster-Seite an, der klassische Kontaktabzug für "
      "Kunden-Vorschau oder Archiv. „Spalten“, „Zeilen“ und „Seite“ bestimmen das Raster.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image1", types.image.id, true},
              {"image2", types.image.id, true},
              {"image3", types.image.id, true},
              {"image4", types.image.id, true}};
  // evaluate sets the page as output 0 and the page count as output 1, so this order is fixed.
  d.outputs = {{"image", types.image.id, false}, {"pageCount", types.scalar.id, false}};
  using K = runtime::ParamKind;
  // Whole-number parameters are built with `long long`, the type evaluate asks for; the variant
  // would not yield a value stored under another type.
  auto integer = [](const char* key, const char* label, long long value, long long lo, long long hi) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Int, .defaultValue = value, .min = lo, .max = hi,
                              .uiHint = "spinbox"};
  };
  auto number = [](const char* key, const char* label, double value, double lo, double hi) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Float, .defaultValue = value, .min = lo, .max = hi};
  };
  auto colour = [](const char* key, const char* label, core::Color value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Color, .defaultValue = value,
                              .uiHint = "colorpicker"};
  };
  // Enum values are positions in their label lists: 1 of "fit" selects filling in buildCell, and 0
  // to 4 of "caption" are the cases of captionText. A new label therefore belongs at the end of
  // its list.
  d.params = {
      {.key = "folder", .label = "Ordner", .kind = K::String, .defaultValue = std::string(), .uiHint = "folder"},
      integer("columns", "Spalten", 4, 1, 12),
      integer("rows", "Zeilen", 3, 1, 12),
      integer("page", "Seite", 1, 1, 9999),
      integer("pageWidth", "Seitenbreite (px)", 2480, 1, 16384),
      integer("pageHeight", "Seitenhöhe (px)", 3508, 1, 16384),
      number("margin", "Rand (%)", 3.0, 0.0, 50.0),
      number("gap", "Abstand (%)", 1.5, 0.0, 50.0),
      colour("background", "Hintergrund", core::Color{1.0f, 1.0f, 1.0f, 1.0f}),
      colour("cellBackground", "Kachelhintergrund", core::Color{0.85f, 0.85f, 0.85f, 1.0f}),
      {.key = "fit", .label = "Anpassung", .kind = K::Enum, .defaultValue = 0LL,
       .enumLabels = {"Einpassen", "Füllen (zuschneiden)"}},
      {.key = "caption", .label = "Beschriftung", .kind = K::Enum, .defaultValue = 2LL,
       .enumLabels = {"Keine", "Dateiname", "Dateiname ohne Endung", "Nummer", "Nummer + Dateiname"}},
      number("captionSize", "Beschriftungsgröße (%)", 8.0, 1.0, 40.0),
      colour("captionColor", "Beschriftungsfarbe", core::Color{0.0f, 0.0f, 0.0f, 1.0f}),
      fontFileParam(),
      {.key = "title", .label = "Titel", .kind = K::String, .defaultValue = std::string()},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ContactSheetNode>(d));
}

}  // namespace velto::nodes::detail
