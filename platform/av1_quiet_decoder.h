#pragma once

// dav1d, the AV1 decoder under libheif, writes lines of its own to the
// process's standard error when data is damaged: through its default logger
// ("Unknown OBU type 0 of size N") and directly when handed data of no length
// ("Input validation check … failed in dav1d_send_data!"). The standard error
// is the host's, and libheif's own AV1 plugin leaves no way to set dav1d's
// logger. A plugin of our own decodes AV1 for libheif instead: dav1d with its
// logger off, never handed empty data, giving libheif the same image its own
// plugin gives.

namespace velto::platform {

// Registers the plugin with libheif above libheif's own AV1 decoders. Called
// once, after heif_init.
void registerQuietAv1Decoder();

}  // namespace velto::platform
