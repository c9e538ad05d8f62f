#pragma once

// Reading files whose path comes from outside: a patch parameter (ICC
// profiles, reference and test images, LUT and chart files, fonts), a
// sub-patch reference, an argument from the panel, an image's origin path.
//
// Every reader of such a file opens it here, never with std::ifstream, fopen
// or open(2) of its own. A library that reads files itself gets what was
// opened here (the bytes, the descriptor or a stream); one that insists on a
// path (stb_image's path loaders, LibRaw, poppler) gets it only after
// isReadableInputFile said yes. What this guards against:
//
// - Only regular files are read. A FIFO blocks open(2) and every read until
//   another process writes, so one named in a patch hangs the host; a device
//   such as /dev/zero never ends and grows the reader's buffer until memory
//   runs out; a folder opens but cannot be read. Such paths are refused before
//   anything is read: the file is opened with O_NONBLOCK (even a FIFO's open
//   returns at once), checked with fstat, and only then set back to blocking
//   reads. Symbolic links are followed, unless the caller says otherwise.
// - Whole-file reads are capped. Each caller states the largest file it takes
//   (an ICC profile, an image, a patch document) and a larger one is refused
//   before anything is allocated for it.
//
// Refusals come back as an InputFileError. The caller reports every one of
// them with its own "cannot be read" message, exactly as it reports a missing
// file, so a user sees the reader's usual text and the path.
//
// A node family that reads a file named by a parameter (a .cube or .3dl LUT,
// a chart, a CSV) calls readInputFile with its own cap, or opens an InputFile
// when it reads only the head or hands a descriptor or stream to a library.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velto::core {

enum class InputFileError {
  None,
  CannotOpen,      // missing, no permission, a link where links are refused, a
                   // path holding a NUL byte (which names no file)
  NotRegularFile,  // a FIFO, device, socket or folder
  TooLarge,        // larger than the cap the caller stated
  ReadFailed,      // an I/O error while reading
};

enum class InputFileLinks { Follow, Refuse };

// An input file opened for reading; closed when the object goes away.
class InputFile {
 public:
  explicit InputFile(const std::string& path, InputFileLinks links = InputFileLinks::Follow);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  // Why the file did not open, or why the last read failed.
  InputFileError error() const noexcept { return error_; }
  // The size when it was opened; 0 when it is not open.
  std::uint64_t size() const noexcept { return size_; }
  // The open descriptor, still owned by this object; -1 when not open.
  int descriptor() const noexcept { return fd_; }

  // Reads up to n bytes from the current position; the count read, fewer than
  // n only at the end of the file or after a read error (then error() says so).
  std::size_t read(void* data, std::size_t n);
  // The same from `offset`, leaving the current position where it is.
  std::size_t readAt(std::uint64_t offset, void* data, std::size_t n);

  // The whole file from its start. False, with error() TooLarge, when it holds
  // more than maxBytes (also when it grew past them while being read).
  bool readAll(std::vector<std::uint8_t>& out, std::uint64_t maxBytes);
  bool readAll(std::string& out, std::uint64_t maxBytes);

  // Hands the descriptor over to the caller (a library that reads and closes
  // it); this object is closed afterwards. -1 when not open.
  int releaseDescriptor() noexcept;
  // The descriptor as a C stream positioned where reading stands, for a
  // library that reads a FILE*; the caller closes it. Null when not open.
  std::FILE* releaseStream() noexcept;

 private:
  std::size_t readFrom(std::optional<std::uint64_t> offset, void* data, std::size_t n);
  template <class Bytes>
  bool readAllInto(Bytes& out, std::uint64_t maxBytes);
  void close() noexcept;

  int fd_ = -1;
  std::uint64_t size_ = 0;
  InputFileError error_ = InputFileError::None;
};

// The whole content of the regular file at `path`, at most maxBytes long;
// nothing when it cannot be read, and `error` (when given) says why.
std::optional<std::vector<std::uint8_t>> readInputFile(const std::string& path, std::uint64_t maxBytes,
                                                       InputFileError* error = nullptr,
                                                       InputFileLinks links = InputFileLinks::Follow);
std::optional<std::string> readInputText(const std::string& path, std::uint64_t maxBytes,
                                         InputFileError* error = nullptr);

// Up to the first n bytes of the file; empty when it cannot be read.
std::vector<std::uint8_t> readInputFileHead(const std::string& path, std::size_t n);

// True when `path` names a regular file that opens for reading: the check
// before a library that insists on a path is given one.
bool isReadableInputFile(const std::string& path);

}  // namespace velto::core
