// velto_patch_bake_lut: the patch's colour path from its file input to its
// output as a 3D LUT file, or only whether it can become one.

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capi/context.h"
#include "capi/error_record.h"
#include "capi/patch.h"
#include "engine/bakeability.h"
#include "engine/evaluator.h"
#include "engine/graph_snapshot.h"
#include "engine/lut_bake.h"
#include "nodes/lut/lut_file.h"

namespace velto::capi {
namespace {

struct LutFormatName {
  std::string_view name;
  core::LutFileFormat format;
  std::uint32_t cubePreset;
  char const* extension;
};

// The names the panel offers; exact and case-sensitive. Null and "" mean the
// first row.
constexpr std::array<LutFormatName, 9> kLutFormats = {{
    {"cube", core::LutFileFormat::Cube, 0, ".cube"},
    {"cube-resolve", core::LutFileFormat::Cube, 1, ".cube"},
    {"cube-affinity", core::LutFileFormat::Cube, 2, ".cube"},
    {"cube-captureone", core::LutFileFormat::Cube, 3, ".cube"},
    {"3dl", core::LutFileFormat::ThreeDl, 0, ".3dl"},
    {"csv", core::LutFileFormat::Csv, 0, ".csv"},
    {"hald", core::LutFileFormat::HaldPng, 0, ".png"},
    {"unity-strip", core::LutFileFormat::StripPng, 0, ".png"},
    {"xmp", core::LutFileFormat::CameraRawXmp, 0, ".xmp"},
}};

LutFormatName const* findLutFormat(char const* name) {
  std::string_view const wanted = name != nullptr ? std::string_view(name) : std::string_view();
  if (wanted.empty()) return &kLutFormats[0];
  for (LutFormatName const& row : kLutFormats) {
    if (row.name == wanted) return &row;
  }
  return nullptr;
}

int bakeInner(velto_patch* patch, int size, int domain, char const* format, char const* title,
              uint8_t** data_out, size_t* size_out, char** ext_out, velto_error** err) {
  if (patch == nullptr || (data_out != nullptr && size_out == nullptr)) {
    return fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch/size_out darf nicht NULL sein");
  }
  LutFormatName const* const chosen = findLutFormat(format);
  if (chosen == nullptr) return fail(err, VELTO_ERR_INVALID_ARGUMENT, std::string("Unbekanntes LUT-Format: ") + format);

  velto_context& ctx = *patch->context;
  engine::Graph const& graph = *patch->graph;
  core::TypeId const imageType = ctx.builtins.image.id;
  if (!engine::findNodeByType(graph, "velto.io.fileinput")) {
    return fail(err, VELTO_ERR_NO_FILE_INPUT, "Kein velto.io.fileinput im geladenen Patch gefunden");
  }
  std::optional<engine::OutputImageSource> const source = engine::findOutputImageSource(graph, imageType);
  if (!source) return fail(err, VELTO_ERR_NO_OUTPUT, "Kein Ausgabeziel im geladenen Patch gefunden");

  std::shared_ptr<engine::GraphSnapshot const> const snapshot = graph.snapshot();
  engine::BakeAnalysis const analysis = engine::analyzeBakeability(*snapshot, source->sourceNode, imageType);
  if (!analysis.bakeable) return fail(err, VELTO_ERR_EVALUATION, "nicht backbar: " + analysis.message);
  if (data_out == nullptr) return VELTO_OK;

  // A cancel meant for an earlier run must not stop this bake: like a
  // processing call, the bake starts with the flag lowered.
  patch->cancelRequested.store(false, std::memory_order_release);

  engine::LutBakeOptions options;
  options.size = size < 1 ? 33 : size;
  options.srgbDomain = domain == 0;
  options.verify = true;
  engine::Evaluator const evaluator(engine::Evaluator::Impl{&ctx.types, &ctx.pool, &ctx.cache, &ctx.jobs, nullptr});
  engine::LutBakeResult const baked =
      engine::bakeLut(evaluator, ctx.types, ctx.pool, snapshot, source->sourceNode,
                      static_cast<std::int32_t>(source->sourcePort), options, &patch->cancelRequested);
  if (!baked.ok || !baked.lut) {
    return fail(err, VELTO_ERR_EVALUATION, baked.message.empty() ? "LUT-Backen fehlgeschlagen" : baked.message);
  }

  core::LutWriteOptions write;
  write.format = chosen->format;
  write.cubePreset = chosen->cubePreset;
  if (title != nullptr) write.title = title;
  write.decimals = 6;
  write.bitDepth = 12;
  write.haldLevel = 8;
  write.pngBits = 8;
  write.flipGreen = false;
  write.amount = 1.0f;
  std::string encodeError;
  std::vector<std::uint8_t> const bytes = core::encodeLutFile(*baked.lut, write, encodeError);
  if (bytes.empty()) {
    return fail(err, VELTO_ERR_RESOURCE, encodeError.empty() ? "LUT-Kodierung fehlgeschlagen" : encodeError);
  }

  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (buffer == nullptr) return fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die LUT fehlt");
  std::memcpy(buffer, bytes.data(), bytes.size());
  *data_out = buffer;
  *size_out = bytes.size();
  if (ext_out != nullptr) *ext_out = mallocText(chosen->extension, nullptr);
  return VELTO_OK;
}

}  // namespace
}  // namespace velto::capi

extern "C" VELTO_API int velto_patch_bake_lut(velto_patch* patch, int size, int domain, const char* format,
                                              const char* title, uint8_t** data_out, size_t* size_out,
                                              char** ext_out, velto_error** err) {
  using namespace velto;
  capi::PatchUse const use(patch);
  // A node that throws during the bake, or exhausted memory, fails the call
  // like any other failure instead of leaving through a C caller.
  try {
    return capi::bakeInner(use.admitted() ? patch : nullptr, size, domain, format, title, data_out, size_out,
                           ext_out, err);
  } catch (std::bad_alloc const&) {
    return capi::fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die LUT fehlt");
  } catch (std::length_error const&) {
    return capi::fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die LUT fehlt");
  } catch (std::exception const& e) {
    std::string const what = e.what();
    return capi::fail(err, VELTO_ERR_EVALUATION, what.empty() ? "LUT-Backen fehlgeschlagen" : what);
  } catch (...) {
    return capi::fail(err, VELTO_ERR_EVALUATION, "LUT-Backen fehlgeschlagen");
  }
}
