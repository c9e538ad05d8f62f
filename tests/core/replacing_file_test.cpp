#include "core/replacing_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/scratch_folder.h"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class ReplacingFileTest : public ScratchFolderTest {
 protected:
  static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool write(const fs::path& path, const std::string& text, std::string* failure = nullptr) {
    return writeFileReplacing(path.string(), text.data(), text.size(), failure);
  }
  // Every name in `folder`, sorted, links and hidden files included.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Marks a file as last changed ten minutes ago.
  static void age(const fs::path& path) {
    const timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// A link at the name stays a link: the file it leads to, however many links
// on and wherever they are, gets the new content beside itself.
TEST_F(ReplacingFileTest, LinksAreFollowedToTheFileTheyLeadTo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& in, const fs::path& elsewhere)> make;  // makes in/out.bin
    const char* reached;  // relative to `elsewhere`: the file that gets the content
  };
  const std::vector<Case> cases = {
      {"absolute link",
       [](const fs::path& in, const fs::path& elsewhere) {
         put(elsewhere / "real.bin", "old");
         fs::create_symlink(elsewhere / "real.bin", in / "out.bin");
       },
       "real.bin"},
      {"relative link",
       [](const fs::path& in, const fs::path&) {
         put(in / "../elsewhere/real.bin", "old");
         fs::create_symlink("../elsewhere/real.bin", in / "out.bin");
       },
       "real.bin"},
      {"chain of links, the last one relative",
       [](const fs::path& in, const fs::path& elsewhere) {
         put(elsewhere / "real.bin", "old");
         fs::create_symlink("real.bin", elsewhere / "second.bin");
         fs::create_symlink(elsewhere / "second.bin", in / "out.bin");
       },
       "real.bin"},
      {"link to a file not there yet",
       [](const fs::path& in, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "new.bin", in / "out.bin"); },
       "new.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "in";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(in);
    fs::create_directories(elsewhere);
    c.make(in, elsewhere);
    const std::vector<std::string> before = names(elsewhere);
    if (fs::exists(elsewhere / c.reached)) ::chmod((elsewhere / c.reached).c_str(), 0640);

    ReplacingFile file((in / "out.bin").string());
    ASSERT_TRUE(file.isOpen()) << file.failure();
    EXPECT_EQ(fs::canonical(fs::path(file.target()).parent_path()), fs::canonical(elsewhere));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());

    EXPECT_TRUE(fs::is_symlink(in / "out.bin"));
    EXPECT_EQ(get(elsewhere / c.reached), "new");
    EXPECT_EQ(names(in), std::vector<std::string>{"out.bin"});  // no temporary file in either folder
    std::vector<std::string> after = before;
    if (std::find(after.begin(), after.end(), c.reached) == after.end()) after.push_back(c.reached);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(names(elsewhere), after);
    if (std::string(c.name) != "link to a file not there yet") {
      EXPECT_EQ(fs::status(elsewhere / c.reached).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    fs::remove_all(in);
    fs::remove_all(elsewhere);
  }
}

// What no file replaces is refused before anything is made, with the reason,
// and left as it was.
TEST_F(ReplacingFileTest, FifosSocketsDevicesAndLinkLoopsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }, "not a file but a FIFO"},
      {"link to a FIFO",
       [](const fs::path& t) {
         ASSERT_EQ(::mkfifo((t.parent_path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", t);
       },
       "not a file but a FIFO"},
      {"socket",
       [](const fs::path& t) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(t.string().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, t.c_str(), t.string().size());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       },
       "not a file but a socket"},
      {"link to a device", [](const fs::path& t) { fs::create_symlink("/dev/null", t); }, "not a file but a device"},
      {"link loop",
       [](const fs::path& t) {
         fs::create_symlink("b", t);
         fs::create_symlink(t.filename(), t.parent_path() / "b");
       },
       "Too many levels of symbolic links"},
      {"41 links",
       [](const fs::path& t) {
         put(t.parent_path() / "l41", "old");
         for (int i = 40; i >= 1; --i) fs::create_symlink("l" + std::to_string(i + 1), t.parent_path() / ("l" + std::to_string(i)));
         fs::create_symlink("l1", t);
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "f";
    fs::create_directories(folder);
    const fs::path target = folder / "t";
    c.make(target);
    const std::vector<std::string> before = names(folder);
    std::string failure;
    EXPECT_FALSE(write(target, "new", &failure));
    EXPECT_EQ(failure, c.reason);
    std::string refusal;
    EXPECT_FALSE(replacedFileOf(target.string(), &refusal));
    EXPECT_EQ(refusal, c.reason);
    EXPECT_EQ(names(folder), before);
    fs::remove_all(folder);
  }
}

// A path holding a NUL byte names another file for the system, which takes
// it only up to that byte: it is refused, and the file of the shorter name
// keeps what it held.
TEST_F(ReplacingFileTest, APathHoldingANulByteIsRefused) {
  put(dir_ / "out.png", "old");
  std::string failure;
  EXPECT_FALSE(write((dir_ / "out.png").string() + std::string(1, '\0') + ".jpg", "new", &failure));
  EXPECT_EQ(failure, std::make_error_code(std::errc::invalid_argument).message());
  EXPECT_EQ(get(dir_ / "out.png"), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"out.png"});
}

// In a sticky folder everyone writes to, a link of another user's leads
// nowhere: the system refuses to follow it too. The folder owner's and this
// user's own links are followed.
TEST_F(ReplacingFileTest, LinkOfAnotherUserInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link that belongs to another user";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  put(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", shared / "planted");
  ASSERT_EQ(::lchown((shared / "planted").c_str(), 54321, 54321), 0);
  std::string failure;
  EXPECT_FALSE(write(shared / "planted", "new", &failure));
  EXPECT_EQ(failure, "Permission denied");
  EXPECT_EQ(get(dir_ / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(shared / "planted"));

  fs::create_symlink(dir_ / "victim", shared / "mine");
  EXPECT_TRUE(write(shared / "mine", "new"));
  EXPECT_EQ(get(dir_ / "victim"), "new");
  // The same link outside a shared folder is followed.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  EXPECT_TRUE(write(shared / "planted", "newer"));
  EXPECT_EQ(get(dir_ / "victim"), "newer");
}

// A name the system takes is written, however little room it leaves for the
// temporary name beside it; one it does not take fails with its reason.
TEST_F(ReplacingFileTest, NamesUpToTheSystemsLimitAreWritten) {
  for (std::size_t length : {200u, 236u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".png";
    ASSERT_TRUE(write(dir_ / name, "picture"));
    EXPECT_EQ(get(dir_ / name), "picture");
    EXPECT_EQ(names(dir_), std::vector<std::string>{name});
    fs::remove(dir_ / name);
  }
  std::string failure;
  EXPECT_FALSE(write(dir_ / (std::string(252, 'n') + ".png"), "picture", &failure));
  EXPECT_EQ(failure, std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_TRUE(names(dir_).empty());
}

// A folder that cannot be put on disk once the new file carries the target's
// name is said: the file is replaced, but a power cut could still undo it. Here
// no descriptor is left to open the folder with.
TEST_F(ReplacingFileTest, AFolderThatCannotBeSyncedIsSaid) {
  put(dir_ / "out.txt", "old");
  const pid_t child = ::fork();
  if (child == 0) {
    ReplacingFile file((dir_ / "out.txt").string());
    if (!file.isOpen() || !file.write("new", 3)) ::_exit(10);
    const int free = ::dup(0);
    ::close(free);
    const rlimit limit{static_cast<rlim_t>(free), static_cast<rlim_t>(free)};
    if (free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    if (!file.commit()) ::_exit(12);
    if (file.folderSyncFailure() != std::make_error_code(std::errc::too_many_files_open).message()) ::_exit(13);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(get(dir_ / "out.txt"), "new");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"out.txt"});

  ReplacingFile synced((dir_ / "out.txt").string());
  ASSERT_TRUE(synced.write("newer", 5));
  ASSERT_TRUE(synced.commit());
  EXPECT_EQ(synced.folderSyncFailure(), "");
}

// A writer whose success tells the user the file is saved fails when its
// folder could not be put on disk, and says so in one line; the file holds the
// new content all the same. Here the one descriptor left goes to the temporary
// file, and none is left to open the folder with.
TEST_F(ReplacingFileTest, WritersThatReportSavedFilesFailWhenTheFolderCannotBeSynced) {
  const std::string target = (dir_ / "out.txt").string();
  const std::string expected = "Could not write to disk: " + dir_.string() + " (" +
                               std::make_error_code(std::errc::too_many_files_open).message() + ")";
  const std::vector<std::pair<const char*, std::function<bool(std::string&)>>> writers = {
      {"commitToDisk",
       [&](std::string& failure) {
         ReplacingFile file(target);
         const bool ok = file.isOpen() && file.write("new", 3) && file.commitToDisk(&failure);
         return ok || file.failure() != failure;
       }},
      {"writeFileReplacing", [&](std::string& failure) { return writeFileReplacing(target, "new", 3, &failure); }},
  };
  for (const auto& [name, writeNew] : writers) {
    SCOPED_TRACE(name);
    put(dir_ / "out.txt", "old");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeEnds[0]);
      const int free = ::dup(0);
      ::close(free);
      const rlimit limit{static_cast<rlim_t>(free + 1), static_cast<rlim_t>(free + 1)};
      if (free < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
      std::string failure;
      if (writeNew(failure)) ::_exit(12);
      if (::write(pipeEnds[1], failure.data(), failure.size()) != static_cast<ssize_t>(failure.size())) ::_exit(13);
      ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string said;
    char piece[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], piece, sizeof piece)) > 0;) said.append(piece, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, expected);
    EXPECT_EQ(get(dir_ / "out.txt"), "new");
  }

  // With the folder on disk, both succeed.
  std::string failure;
  EXPECT_TRUE(writeFileReplacing(target, "newer", 5, &failure));
  EXPECT_EQ(get(dir_ / "out.txt"), "newer");
}

TEST_F(ReplacingFileTest, FortyLinksAreFollowed) {
  put(dir_ / "l40", "old");
  for (int i = 39; i >= 1; --i) fs::create_symlink("l" + std::to_string(i + 1), dir_ / ("l" + std::to_string(i)));
  fs::create_symlink("l1", dir_ / "t");
  ASSERT_TRUE(write(dir_ / "t", "new"));
  EXPECT_EQ(get(dir_ / "l40"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "t"));
}

// A writer that opens a generated name removes what killed writers of its
// target left in that folder, and nothing else: not a file a live writer
// holds, not one made a moment ago, not a link, folder or file of another
// name, not one named like another target's temporary file, which may be the
// user's own.
TEST_F(ReplacingFileTest, AbandonedTemporaryFilesAreRemovedByTheNextWriter) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> make;  // makes "left"
    bool removed;
  };
  const std::vector<Case> cases = {
      {"left by a killed writer", [](const fs::path& f) { put(f / ".out.png.Ab3dE9xZ.velto-tmp", "half"); }, true},
      {"of another target", [](const fs::path& f) { put(f / ".other.tif.00000000.velto-tmp", "half"); }, false},
      {"of a target whose name begins so", [](const fs::path& f) { put(f / ".out.png.bak.Ab3dE9xZ.velto-tmp", "x"); },
       false},
      {"of a target whose name ends so", [](const fs::path& f) { put(f / ".my.out.png.Ab3dE9xZ.velto-tmp", "x"); },
       false},
      {"made a moment ago", [](const fs::path& f) { put(f / ".out.png.Ab3dE9xZ.velto-tmp", "half"); }, false},
      {"without a token", [](const fs::path& f) { put(f / ".out.png.velto-tmp", "x"); }, false},
      {"token too short", [](const fs::path& f) { put(f / ".out.png.Ab3dE9x.velto-tmp", "x"); }, false},
      {"token with a dash", [](const fs::path& f) { put(f / ".out.png.Ab3-E9xZ.velto-tmp", "x"); }, false},
      {"not hidden", [](const fs::path& f) { put(f / "out.png.Ab3dE9xZ.velto-tmp", "x"); }, false},
      {"a link of that name",
       [](const fs::path& f) {
         put(f / "victim", "x");
         fs::create_symlink("victim", f / ".out.png.Ab3dE9xZ.velto-tmp");
       },
       false},
      {"a folder of that name", [](const fs::path& f) { fs::create_directory(f / ".out.png.Ab3dE9xZ.velto-tmp"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "f";
    fs::create_directories(folder);
    c.make(folder);
    std::vector<std::string> left = names(folder);
    if (std::string(c.name) != "made a moment ago") {
      for (const std::string& n : left) age(folder / n);
    }
    ASSERT_TRUE(write(folder / "out.png", "picture"));
    std::vector<std::string> expected = c.removed ? std::vector<std::string>{} : left;
    if (std::find(expected.begin(), expected.end(), "out.png") == expected.end()) expected.push_back("out.png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(folder), expected);
    fs::remove_all(folder);
  }
}

// The lock is what tells: a writer of another process that is still alive
// keeps its temporary file however old it is; once it is killed, the next
// writer in that folder removes it.
TEST_F(ReplacingFileTest, TemporaryFileOfALiveWriterStaysUntilItIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const fs::path target = dir_ / "out.png";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplacingFile file(target.string());
    const bool ok = file.isOpen() && file.write("half", 4);
    const char byte = ok ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  std::vector<std::string> held = names(dir_);
  ASSERT_EQ(held.size(), 1u);
  age(dir_ / held[0]);

  EXPECT_TRUE(write(dir_ / "other.png", "x"));
  EXPECT_EQ(removeAbandonedTemporaries(dir_.string(), "out.png"), 0u);
  EXPECT_TRUE(fs::exists(dir_ / held[0]));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(write(dir_ / "out.png", "picture"));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"other.png", "out.png"}));
  EXPECT_EQ(get(target), "picture");
}

// A file written through its own temporary name is locked as well, and its
// target can be a link too.
TEST_F(ReplacingFileTest, GivenTemporaryNameGoesBesideTheLinkedFile) {
  fs::create_directories(dir_ / "real");
  put(dir_ / "real" / "PS.json", "{}");
  fs::create_directories(dir_ / "v1");
  fs::create_symlink(dir_ / "real" / "PS.json", dir_ / "v1" / "PS.json");
  {
    ReplacingFile file((dir_ / "v1" / "PS.json").string(), (dir_ / "v1" / "PS.json.tmp-velto-1").string());
    ASSERT_TRUE(file.isOpen()) << file.failure();
    EXPECT_TRUE(fs::exists(dir_ / "real" / "PS.json.tmp-velto-1"));
    const int other = ::open((dir_ / "real" / "PS.json.tmp-velto-1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ASSERT_TRUE(file.write("{\"a\":1}", 7));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "v1" / "PS.json"));
  EXPECT_EQ(get(dir_ / "real" / "PS.json"), "{\"a\":1}");
  EXPECT_EQ(names(dir_ / "real"), std::vector<std::string>{"PS.json"});
  EXPECT_EQ(names(dir_ / "v1"), std::vector<std::string>{"PS.json"});
}

}  // namespace
}  // namespace velto::core
