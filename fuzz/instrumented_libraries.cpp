// stb_image and TinyEXR reach the product as Debian's prebuilt libraries,
// which the sanitizers cannot see into. The fuzz targets link copies compiled
// here from the same Debian headers, configured as the packaged builds are
// (their defaults, assertions on), so an over-read or a use after free inside
// them is reported where it happens. The program's own definitions take
// precedence over the shared libraries'.
#undef NDEBUG
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>
