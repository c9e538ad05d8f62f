/* A C program built against the installed library and header alone (through
 * pkg-config): inverts a small grey picture and prints the first result pixel. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velto/velto.h>

int main(void) {
  static const char patch[] =
      "{\"format\":\"velto-patch\",\"formatVersion\":1,\"dependencies\":[],\"graph\":{\"nodes\":["
      "{\"id\":1,\"type\":\"velto.io.fileinput\"},{\"id\":2,\"type\":\"velto.filter.invert\"}],"
      "\"connections\":[{\"src\":[1,0],\"dst\":[2,0]}]}}";
  uint8_t pixels[4 * 3 * 3];
  memset(pixels, 200, sizeof pixels);
  velto_context* ctx = velto_context_create(NULL);
  velto_error* err = NULL;
  velto_patch* p = velto_patch_load(ctx, patch, strlen(patch), NULL, &err);
  velto_image in = {4, 3, 3, 8, {VELTO_PROFILE_SRGB, NULL, 0}, 1.0f, 0, pixels, sizeof pixels};
  velto_image out = {0};
  if (p == NULL || velto_patch_process(p, &in, &out, &err) != 0) {
    fprintf(stderr, "failed: %s\n", err != NULL ? err->message : "no record");
    velto_error_free(err);
    velto_patch_free(p);
    velto_context_destroy(ctx);
    return 1;
  }
  printf("%dx%d %d channels %d bits: %d %d %d\n", out.width, out.height, out.channels, out.depth, out.data[0],
         out.data[1], out.data[2]);
  free(out.data);
  velto_patch_free(p);
  velto_context_destroy(ctx);
  return 0;
}
