// Texts from outside the FFmpeg stream input: the source URL a patch names
// (isAcceptableStreamUrl) and the dynamic loader's refusal text that the
// FFmpeg loader shortens into a reason (ffmpegRefusalReason). The input is
// cut at "\n--\n": the first part is the URL, the rest the loader's text.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/file/stream_grab.h"
#include "platform/ffmpeg_loader.h"

VELTO_FUZZ_TARGET(stream_source) {
  using namespace velto;
  const std::string_view input = fuzz::asText(data, size);
  const std::vector<std::string_view> parts = fuzz::splitInput(input, "\n--\n");
  const std::string_view url = parts.front();
  if (nodes::detail::isAcceptableStreamUrl(url)) {
    fuzz::check(url.size() <= 8192, "an accepted source is longer than 8192 bytes");
    for (const char c : url) {
      fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "an accepted source holds a control character");
    }
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string text(parts[i]);
    const std::string reason = platform::ffmpegRefusalReason(text);
    if (text.find("(code signature") != std::string::npos) {
      fuzz::check(reason.rfind("code signature", 0) == 0, "a code-signature reason does not start with its words");
      fuzz::check(text.find(reason) != std::string::npos, "a code-signature reason is not a part of the text");
    } else {
      fuzz::check(reason.size() <= 304, "a refusal reason is longer than 300 bytes and the cut mark");
    }
  }
  return 0;
}
