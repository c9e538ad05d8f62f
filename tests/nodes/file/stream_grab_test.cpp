// The frame grab and the duration query over the installed FFmpeg, with
// sources written here: Y4M and WAV by hand, a NUT clip through libavformat's
// muxer, a listener that accepts and never answers.
#include "nodes/file/stream_grab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "platform/ffmpeg_loader.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/test_image.h"
#include "vision/video_duration.h"

namespace velto::nodes::detail {
namespace {

using Clock = std::chrono::steady_clock;

void appendLe(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A Y4M stream of `frames` grey 4:2:0 pictures; `depth` 8 or 10 bits.
std::string y4m(int width, int height, int depth, int frames, int rate = 25) {
  std::string out = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
                    std::to_string(rate) + ":1 Ip A1:1 " + (depth > 8 ? "C420p10" : "C420jpeg") + "\n";
  const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
  for (int f = 0; f < frames; ++f) {
    out += "FRAME\n";
    for (int i = 0; i < width * height + 2 * chroma; ++i) {
      if (depth > 8) {
        appendLe(out, 512, 2);
      } else {
        out += static_cast<char>(128);
      }
    }
  }
  return out;
}

// A mono 16-bit PCM WAV of `seconds` seconds at 8000 Hz.
std::string wav(int seconds) {
  const std::uint32_t data = 8000u * 2u * static_cast<std::uint32_t>(seconds);
  std::string out = "RIFF";
  appendLe(out, 36 + data, 4);
  out += "WAVEfmt ";
  appendLe(out, 16, 4);
  appendLe(out, 1, 2);  // PCM
  appendLe(out, 1, 2);  // mono
  appendLe(out, 8000, 4);
  appendLe(out, 16000, 4);
  appendLe(out, 2, 2);
  appendLe(out, 16, 2);
  out += "data";
  appendLe(out, data, 4);
  out.append(data, '\0');
  return out;
}

// A 4:2:0 picture of one grey level `luma`.
void fillGrey(AVFrame& picture, int luma) {
  for (int y = 0; y < picture.height; ++y) std::fill_n(picture.data[0] + y * picture.linesize[0], picture.width, luma);
  for (int y = 0; y < picture.height / 2; ++y) {
    std::fill_n(picture.data[1] + y * picture.linesize[1], picture.width / 2, 128);
    std::fill_n(picture.data[2] + y * picture.linesize[2], picture.width / 2, 128);
  }
}

// A Matroska clip of ten 32 × 32 MPEG-4 pictures (a key frame every fifth)
// with an audio stream between them. The clip starts at the second picture,
// so its first video packets are not key frames: pictures 1 to 4 are dark,
// from picture 5 on they are bright.
bool writeClip(const std::string& path) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) return false;
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = 32;
  encoder->height = 32;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = {1, 25};
  encoder->gop_size = 5;
  encoder->max_b_frames = 0;
  AVFormatContext* out = nullptr;
  bool ok = avcodec_open2(encoder, codec, nullptr) >= 0 &&
            avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()) >= 0;
  if (!ok) {
    avcodec_free_context(&encoder);
    return false;
  }
  AVStream* video = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(video->codecpar, encoder);
  video->time_base = {1, 25};
  AVStream* audio = avformat_new_stream(out, nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  audio->codecpar->sample_rate = 8000;
  av_channel_layout_default(&audio->codecpar->ch_layout, 1);
  audio->time_base = {1, 8000};
  ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0;
  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = 32;
  picture->height = 32;
  ok = ok && av_frame_get_buffer(picture, 0) >= 0;
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; ok && i < 10; ++i) {
    ok = av_frame_make_writable(picture) >= 0;
    fillGrey(*picture, i < 5 ? 40 : 220);
    picture->pts = i;
    ok = ok && avcodec_send_frame(encoder, picture) >= 0;
    while (ok && avcodec_receive_packet(encoder, packet) >= 0) {
      if (packet->pts == 0) {  // the clip starts after the first key frame
        av_packet_unref(packet);
        continue;
      }
      packet->stream_index = 0;
      av_packet_rescale_ts(packet, encoder->time_base, video->time_base);
      const std::int64_t at = av_rescale_q(packet->pts, video->time_base, {1, 8000});
      ok = av_interleaved_write_frame(out, packet) >= 0;
      av_new_packet(packet, 320 * 2);
      std::fill(packet->data, packet->data + packet->size, 0);
      packet->stream_index = 1;
      packet->pts = packet->dts = av_rescale_q(at, {1, 8000}, audio->time_base);
      ok = ok && av_interleaved_write_frame(out, packet) >= 0;
    }
  }
  av_packet_free(&packet);
  av_frame_free(&picture);
  if (ok) ok = av_write_trailer(out) >= 0;
  avio_closep(&out->pb);
  avformat_free_context(out);
  avcodec_free_context(&encoder);
  return ok;
}

// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 at the moment of asking; 0 when none.
int freePort() { return SilentListener().port(); }

// An RTMP server through libavformat's listen mode: waits for one player and
// sends it bright 64 × 48 key frames until stopped.
class RtmpSource {
 public:
  explicit RtmpSource(std::string url) : url_(std::move(url)), thread_([this] { serve(); }) {}
  ~RtmpSource() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  void serve() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLV1);
    AVCodecContext* encoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    AVFormatContext* out = nullptr;
    if (encoder == nullptr || avformat_alloc_output_context2(&out, nullptr, "flv", url_.c_str()) < 0) {
      failed_ = true;
      avcodec_free_context(&encoder);
      return;
    }
    encoder->width = 64;
    encoder->height = 48;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = {1, 25};
    encoder->gop_size = 1;
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVStream* stream = avformat_new_stream(out, nullptr);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "listen", "1", 0);
    const AVIOInterruptCB stop{[](void* self) { return static_cast<RtmpSource*>(self)->stop_.load() ? 1 : 0; },
                               this};
    bool ok = avcodec_open2(encoder, codec, nullptr) >= 0 &&
              avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
    stream->time_base = {1, 1000};
    ok = ok && avio_open2(&out->pb, url_.c_str(), AVIO_FLAG_WRITE, &stop, &options) >= 0;
    av_dict_free(&options);
    if (!ok && !stop_) failed_ = true;
    ok = ok && avformat_write_header(out, nullptr) >= 0;
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 64;
    picture->height = 48;
    ok = ok && av_frame_get_buffer(picture, 0) >= 0;
    AVPacket* packet = av_packet_alloc();
    for (int i = 0; ok && !stop_ && i < 500; ++i) {
      ok = av_frame_make_writable(picture) >= 0;
      fillGrey(*picture, 200);
      picture->pts = i;
      ok = ok && avcodec_send_frame(encoder, picture) >= 0;
      while (ok && avcodec_receive_packet(encoder, packet) >= 0) {
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = 0;
        ok = av_interleaved_write_frame(out, packet) >= 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avcodec_free_context(&encoder);
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

class StreamGrab : public core::ScratchFolderTest {
 protected:
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    platform::loadFfmpegFrom(platform::ffmpegSearchFolders(), api);
    if (!api.loaded) GTEST_SKIP() << "FFmpeg not usable: " << api.errorMessage;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  StreamGrabResult grab(const std::string& url, int timeoutMs = 2000, const std::function<bool()>& cancel = {}) {
    return grabLatestStreamFrame(api, url, timeoutMs, frame, error, cancel);
  }
  std::string codeText(int code) const { return platform::ffmpegErrorText(api.av_strerror, code); }

  platform::FfmpegApi api;
  StreamFrame frame;
  std::string error;
};

TEST_F(StreamGrab, Y4mDepths) {
  ASSERT_EQ(grab(write("a.y4m", y4m(6, 4, 8, 1))), StreamGrabResult::Frame) << error;
  EXPECT_FALSE(frame.sixteenBit);
  EXPECT_EQ(frame.width, 6);
  EXPECT_EQ(frame.height, 4);
  EXPECT_EQ(frame.pixels.size(), 6u * 4u * 3u);
  ASSERT_EQ(grab(write("b.y4m", y4m(6, 4, 10, 1))), StreamGrabResult::Frame) << error;
  EXPECT_TRUE(frame.sixteenBit);
  EXPECT_EQ(frame.pixels.size(), 6u * 4u * 6u);
  // Mid grey in both: the samples sit near the middle of their range.
  const unsigned sample = frame.pixels[0] | (frame.pixels[1] << 8);
  EXPECT_GT(sample, 20000u);
  EXPECT_LT(sample, 45000u);
}

TEST_F(StreamGrab, PicturesGiveTheirSamplesBack) {
  // Red on the left half, green on the top half: every sample 0 or full.
  core::BufferPool pool;
  const core::ImageBuffer image = velto::testing::makeImage(pool, 6, 4, 4, [](int x, int y, int c) {
    return c == 0 ? (x < 3 ? 1.0f : 0.0f) : c == 1 ? (y < 2 ? 1.0f : 0.0f) : c == 2 ? 0.0f : 1.0f;
  });
  struct Case {
    const char* name;
    OutputFormat format;
    bool sixteenBit;
  };
  for (const Case& c : {Case{"p.png", OutputFormat::Png, false}, Case{"p.tif", OutputFormat::Tiff16, true}}) {
    ImageWriteOptions options;
    options.format = static_cast<std::int32_t>(c.format);
    std::string writeError;
    ASSERT_TRUE(writeImageFile(image, at(c.name), options, writeError)) << writeError;
    ASSERT_EQ(grab(at(c.name)), StreamGrabResult::Frame) << error;
    EXPECT_EQ(frame.sixteenBit, c.sixteenBit) << c.name;
    const std::size_t bytes = c.sixteenBit ? 2 : 1;
    ASSERT_EQ(frame.pixels.size(), 6u * 4u * 3u * bytes);
    const unsigned full = c.sixteenBit ? 65535u : 255u;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 6; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          const std::size_t at = ((static_cast<std::size_t>(y) * 6 + x) * 3 + ch) * bytes;
          const unsigned sample = c.sixteenBit ? frame.pixels[at] | (frame.pixels[at + 1] << 8) : frame.pixels[at];
          const bool on = ch == 0 ? x < 3 : ch == 1 ? y < 2 : false;
          EXPECT_EQ(sample, on ? full : 0u) << c.name << " " << x << "," << y << " " << ch;
        }
      }
    }
  }
}

TEST_F(StreamGrab, NonKeyPacketsAndAudioAreDropped) {
  const std::string clip = at("clip.mkv");
  ASSERT_TRUE(writeClip(clip));
  ASSERT_EQ(grab(clip), StreamGrabResult::Frame) << error;
  ASSERT_EQ(frame.pixels.size(), 32u * 32u * 3u);
  // The bright key frame, not a dark picture decoded without its reference.
  EXPECT_GT(frame.pixels[16 * 32 * 3 + 16 * 3], 200);
}

TEST_F(StreamGrab, LocalRtmpSource) {
  const int port = freePort();
  if (port == 0) GTEST_SKIP() << "no free port on 127.0.0.1";
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/velto";
  RtmpSource source(url);
  // The server may still be on its way to listening: connection refusals are retried.
  StreamGrabResult result = StreamGrabResult::Failed;
  for (int attempt = 0; attempt < 40 && result != StreamGrabResult::Frame && !source.failed(); ++attempt) {
    result = grab(url, 3000);
    if (result != StreamGrabResult::Frame) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (source.failed()) GTEST_SKIP() << "the RTMP source could not start";
  ASSERT_EQ(result, StreamGrabResult::Frame) << error;
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
  EXPECT_FALSE(frame.sixteenBit);
  EXPECT_GT(frame.pixels[(24 * 64 + 32) * 3], 200);
}

TEST_F(StreamGrab, FailureRows) {
  error = "earlier";
  const std::string missing = at("missing.y4m");
  EXPECT_EQ(grab(missing), StreamGrabResult::Failed);
  EXPECT_EQ(error, "Could not open RTMP source: \"" + missing + "\" (" + codeText(AVERROR(ENOENT)) + ")");
  const std::string audio = write("a.wav", wav(1));
  EXPECT_EQ(grab(audio), StreamGrabResult::Failed);
  EXPECT_EQ(error, "No video stream found in the source: \"" + audio + "\"");
  // A picture cut short: the file ends before it is complete.
  std::string cut = y4m(64, 64, 8, 1);
  cut.resize(cut.size() - 100);
  const std::string truncated = write("cut.y4m", cut);
  EXPECT_EQ(grab(truncated), StreamGrabResult::Failed);
  EXPECT_EQ(error, "RTMP source ended before a complete frame could be decoded: \"" + truncated + "\" (" +
                       codeText(AVERROR_EOF) + ")");
  EXPECT_EQ(frame.width, 0);

  core::setMessageLocale(core::MessageLocale::German);
  grab(audio);
  EXPECT_EQ(error, "Kein Videostream in der Quelle gefunden: \xE2\x80\x9E" + audio + "\xE2\x80\x9C");
}

TEST_F(StreamGrab, SilentSourceEndsAtTheLimitOrAtCancel) {
  SilentListener listener;
  if (listener.port() == 0) GTEST_SKIP() << "no listener on 127.0.0.1";
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/silent";
  const auto start = Clock::now();
  EXPECT_EQ(grab(url, 300), StreamGrabResult::Failed);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(error.rfind("Could not open RTMP source: \"" + url + "\"", 0) == 0 ||
              error.rfind("RTMP source ended before", 0) == 0)
      << error;

  std::atomic<bool> cancel{false};
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelledAt = Clock::now();
    cancel = true;
  });
  error = "earlier";
  const StreamGrabResult result = grab(url, 2147483647, [&] { return cancel.load(); });
  const auto ended = Clock::now();
  canceller.join();
  EXPECT_EQ(result, StreamGrabResult::Cancelled);
  EXPECT_EQ(error, "earlier");
  // FFmpeg waits on its sockets in slices of 100 ms and asks between them.
  EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(150));
}

TEST_F(StreamGrab, VideoDuration) {
  const std::string clip = write("two.wav", wav(2));
  const std::optional<double> seconds = vision::videoDurationSeconds(clip);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_DOUBLE_EQ(*seconds, 2.0);
  EXPECT_FALSE(vision::videoDurationSeconds(write("text.txt", "plain text, no media")).has_value());
  const std::string png(
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
      "\x02\x00\x00\x00\xFD\xD4\x9A\x73\x00\x00\x00\x0B\x49\x44\x41\x54\x78\x9C\x63\x60\x40\x06\x00\x00"
      "\x0E\x00\x01\xA9\x91\x73\xB1\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
      68);
  EXPECT_FALSE(vision::videoDurationSeconds(write("still.png", png)).has_value());
  EXPECT_FALSE(vision::videoDurationSeconds(at("missing.wav")).has_value());
  EXPECT_FALSE(vision::videoDurationSeconds(dir_.string()).has_value());
}

}  // namespace
}  // namespace velto::nodes::detail
