/* Velto C API: load a patch, process host pixels, fetch masks and exports.
 *
 * Plain C, the one header a caller includes.
 *
 * Conventions:
 * - Arguments are borrowed: strings, pixel buffers, ICC bytes and id arrays are
 *   read during the call only.
 * - Functions that can fail take a last argument `velto_error** err`. On
 *   failure they return their failure value (an error code, or null) and, when
 *   err is not null, store a new record in *err (a record already there is
 *   overwritten, not released). On success *err is not written. Release every
 *   record with velto_error_free.
 * - Status-returning functions return 0 on success, else the record's code.
 * - JSON texts, output pixels, export bytes and extension strings are malloc'd
 *   and belong to the caller, who releases them with free().
 * - A patch belongs to its caller, who releases it with velto_patch_free;
 *   every patch is freed before the context it was loaded with.
 * - Calls on one patch come from one thread at a time; only velto_patch_free
 *   may meet calls of other threads on it (see there).
 */
#ifndef VELTO_CAPI_VELTO_H
#define VELTO_CAPI_VELTO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VELTO_API __attribute__((visibility("default")))
#else
#define VELTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velto_context velto_context;
typedef struct velto_patch velto_patch;

/* Error codes: the `code` of a velto_error and the result of the
 * status-returning functions. */
enum {
  VELTO_OK = 0,
  VELTO_ERR_INVALID_ARGUMENT = 1,
  VELTO_ERR_INVALID_JSON = 2,
  VELTO_ERR_PATCH_LOAD = 3,
  VELTO_ERR_NOT_FOUND = 4,
  VELTO_ERR_UNKNOWN_PARAM = 5,
  VELTO_ERR_PARAM_VALUE = 6,
  VELTO_ERR_NO_FILE_INPUT = 7,
  VELTO_ERR_NO_OUTPUT = 8,
  VELTO_ERR_BUFFER_SIZE = 9,
  VELTO_ERR_EVALUATION = 10,
  VELTO_ERR_RESOURCE = 11,
  VELTO_ERR_PROFILE = 12,
  VELTO_ERR_SUBPATCH = 13,
  VELTO_ERR_DECODE = 14,
  VELTO_ERR_CANCELLED = 16
};

/* An error record. `message` is UTF-8 and NUL-terminated; it stays valid until
 * the record is released with velto_error_free. */
typedef struct velto_error {
  int32_t code;
  const char* message;
} velto_error;

typedef struct velto_context_options {
  uint32_t threads; /* worker threads; 0 = one less than the hardware threads, at least 1 */
} velto_context_options;

/* Colour profile of host pixels. */
typedef int32_t velto_profile_kind;
enum {
  VELTO_PROFILE_SRGB = 0,
  VELTO_PROFILE_ADOBE_RGB = 1,
  VELTO_PROFILE_DISPLAY_P3 = 2,
  VELTO_PROFILE_PROPHOTO_RGB = 3,
  VELTO_PROFILE_ICC_BYTES = 4 /* an RGB ICC profile in icc_bytes */
};

typedef struct velto_profile {
  velto_profile_kind kind;
  const uint8_t* icc_bytes; /* kind 4 only; may be null otherwise */
  size_t icc_bytes_size;
} velto_profile;

/* Pixels: rows top to bottom, pixels left to right, channels interleaved,
 * 16-bit samples in native byte order. */
typedef struct velto_image {
  int32_t width;
  int32_t height;
  int32_t channels; /* 3 or 4 for host images; 1 for a mask handed out */
  int32_t depth;    /* bits per sample: 8 or 16 */
  velto_profile profile;
  float scale;             /* render scale for processing in (0, 1]; anything else means 1.0 */
  uint64_t target_node_id; /* node whose image is the result; 0 = the patch's output */
  uint8_t* data;
  size_t data_size; /* for an input: width * height * channels * depth / 8 */
} velto_image;

/* Run status phases of a patch. */
typedef uint32_t velto_patch_phase;
enum {
  VELTO_PHASE_IDLE = 0,
  VELTO_PHASE_LOADING = 1,
  VELTO_PHASE_COMPUTING = 2,
  VELTO_PHASE_PREPARING_MODEL = 3,
  VELTO_PHASE_DONE = 4,
  VELTO_PHASE_ERROR = 5,
  VELTO_PHASE_CANCELLED = 6
};

/* Library context. Never returns null (a failure while building raises in C++). */
VELTO_API velto_context* velto_context_create(const velto_context_options* options);
/* Null is ignored. Every patch of the context must be freed first. */
VELTO_API void velto_context_destroy(velto_context* ctx);

/* Null is ignored. */
VELTO_API void velto_error_free(velto_error* err);

/* Loads a patch document of json_len bytes. base_dir is the folder sub-patch
 * file references are taken against (null or empty: none). */
VELTO_API velto_patch* velto_patch_load(velto_context* ctx, const char* json, size_t json_len,
                                        const char* base_dir, velto_error** err);

/* Releases a patch; null is ignored. Calls on the patch that other threads
 * began before it are waited for: a velto_patch_process call is cancelled (it
 * returns VELTO_ERR_CANCELLED), any other call ends as it would, and all of
 * them have ended when this returns. A call that reaches the patch only while
 * it is being freed is refused without using it: it fails as for a null
 * patch, velto_patch_process with VELTO_ERR_CANCELLED.
 * What the caller must order itself: no call on the patch may start once the
 * free has begun, for afterwards the pointer is invalid. (A call begun just
 * before the free that reaches the patch only after the free has returned is
 * refused as well, unless a patch loaded meanwhile was given the same address.)
 * Every patch is freed before the context it was loaded with. */
VELTO_API void velto_patch_free(velto_patch* patch);

/* Runs the patch once on a host image. On success `out` receives the result
 * with the input's channels and depth; out->data belongs to the caller. */
VELTO_API int velto_patch_process(velto_patch* patch, const velto_image* in, velto_image* out,
                                  velto_error** err);

/* Sets parameter `name` of node node_id from value_json: a number, boolean,
 * string, colour [r,g,b,a] or {r,g,b,a} (display-encoded), curve [[x,y],...]
 * or enumeration index. Codes 1, 2, 4, 5 and 6; a failed call changes nothing. */
VELTO_API int velto_patch_set_param(velto_patch* patch, uint64_t node_id, const char* name,
                                    const char* value_json, velto_error** error);

/* The panel model: layout block, one entry per shown control and the outputs.
 * lang "en" gives English names, anything else (also null) German. */
VELTO_API char* velto_patch_ui_json(velto_patch* patch, const char* lang, size_t* out_len);

/* The current values of the parameters the panel shows: {"values":[...]}. */
VELTO_API char* velto_patch_params_json(velto_patch* patch, size_t* out_len);

/* What the picked linear colour (r, g, b) means for parameter `param` of node
 * node_id; null for a null argument or an unknown node. */
VELTO_API char* velto_patch_pipette_json(velto_patch* patch, uint64_t node_id, const char* param,
                                         size_t* out_len, float r, float g, float b);

/* The live status of node node_id ("{}" for nodes without one); null for a null
 * patch or an unknown node. */
VELTO_API char* velto_patch_node_status_json(velto_patch* patch, uint64_t node_id, size_t* out_len);

/* The patch's mask outputs and export recipes as JSON ({"masks":[...],
 * "exports":[...]}); lang "en" gives English names, anything else German. */
VELTO_API char* velto_patch_outputs_json(velto_patch* patch, const char* lang, size_t* out_len);

/* Replaces the mask outputs and export recipes every following run computes. */
VELTO_API int velto_patch_request_outputs(velto_patch* patch, const uint64_t* node_ids, size_t count,
                                          velto_error** err);

/* The mask a mask output computed in the last run, one channel of 8 or 16 bits. */
VELTO_API int velto_patch_get_mask(velto_patch* patch, uint64_t node_id, int depth, velto_image* out,
                                   velto_error** err);

/* The bytes of the file an export recipe wrote in the last run, and optionally
 * its extension with the dot (ext_out may be null). */
VELTO_API int velto_patch_get_export(velto_patch* patch, uint64_t node_id, uint8_t** data_out,
                                     size_t* size_out, char** ext_out, velto_error** err);

/* Copies the host selection mask into the patch; null removes it. */
VELTO_API int velto_patch_set_host_mask(velto_patch* patch, const velto_image* mask, velto_error** err);

/* Bakes the colour path from the patch's file input to its output into a 3D LUT
 * of size points per axis (33 below 1; 2..129), for sRGB-encoded colours when
 * domain is 0, else linear ones. format: null or "" (plain .cube), "cube",
 * "cube-resolve", "cube-affinity", "cube-captureone", "3dl", "csv", "hald",
 * "unity-strip" or "xmp"; title may be null. With data_out null it only checks
 * that the patch can be baked (size_out may then be null too); otherwise the
 * file's bytes go to *data_out / *size_out and, when ext_out is not null, its
 * extension with the dot to *ext_out. Codes 1, 7, 8, 10 and 11. */
VELTO_API int velto_patch_bake_lut(velto_patch* patch, int size, int domain, const char* format,
                                   const char* title, uint8_t** data_out, size_t* size_out, char** ext_out,
                                   velto_error** err);

/* What the image file at path carries as embedded patch container, as JSON:
 * {"isContainer","originalHash","originalPage","originalScale","patchJson",
 * "sourceNodeId","version"}. A missing or plain file is no failure
 * ("isContainer" false). Null only for a null path or exhausted memory. */
VELTO_API char* velto_container_read(const char* path, size_t* out_len, velto_error** err);

/* Decodes page `page` (1 = first) of the image file at path, turned upright,
 * into req_channels (3 or 4) sRGB-encoded channels of req_depth (8 or 16) bits.
 * Only out's size, channels, depth and data fields are written; out->data
 * belongs to the caller. Codes 1, 11 and 14. */
VELTO_API int velto_load_image_page(const char* path, int page, int req_channels, int req_depth,
                                    velto_image* out, velto_error** err);

#ifdef __cplusplus
}
#endif

#endif /* VELTO_CAPI_VELTO_H */
