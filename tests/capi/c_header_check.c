/* Compiled as C: the public header must stand alone in a plain C unit. */
#include "capi/velto.h"

int veltoCHeaderRecordSizes(void) {
  velto_image image = {0};
  velto_context_options options = {0};
  int (*process)(velto_patch*, const velto_image*, velto_image*, velto_error**) = velto_patch_process;
  void (*release)(velto_patch*) = velto_patch_free;
  image.profile.kind = VELTO_PROFILE_ICC_BYTES;
  return (process != 0) && (release != 0) && image.profile.kind == 4 && options.threads == 0 && (int)sizeof(velto_error) > 0;
}
