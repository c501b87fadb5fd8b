// Host facilities that differ between POSIX and Windows. Everything else in
// the service is written once; only platform_posix.cpp, platform_linux.cpp
// (what only Linux has) and platform_windows.cpp know the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// Full path of the running executable (not the working directory).
std::filesystem::path executable_path();

// Asks the host to open `url` in the user's default browser. Throws
// std::runtime_error when the request could not be made.
void open_in_browser(const std::string& url);

// The computer's host name as the operating system reports it.
std::string host_name();

// The local IPv4 address the host would use to reach the internet, found by
// connecting a datagram socket (nothing is sent); nothing when there is no
// route.
std::optional<std::string> outbound_ipv4_address();

struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
std::optional<MemoryInfo> physical_memory();
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);
std::optional<unsigned> logical_cpu_count();
// The processors this process may run on (its affinity, as a cluster's job or
// taskset sets it), else logical_cpu_count(); nothing when neither is known.
std::optional<unsigned> usable_cpu_count();
// Whether standard error is a terminal (a person watches it).
bool standard_error_is_terminal();
// The most memory this process has held resident so far, in bytes.
std::optional<std::uint64_t> peak_resident_bytes();
// Hands the memory the allocator keeps freed back to the operating system
// (tcmalloc's release call where the process links it, else the C library's
// trim). Slow for a large heap: call it after large work, not per block.
void return_free_memory_to_system();
// "{system}-{release}-{version}" of the operating system.
std::string os_description();

// Names the calling thread for debuggers and process listings (cut to what
// the host allows: 15 bytes on Linux).
void set_current_thread_name(const std::string& name);

// The root of the file system whose free space the diagnostics report: "/" on
// POSIX, the root of drive C on Windows.
std::filesystem::path system_drive_root();

// A random version 4 UUID, lower-case and hyphenated.
std::string uuid4();

// Creation time of a file where the file system records it, else its last
// change time.
std::optional<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path);

// The whole content of the regular file at `path`, opened without blocking
// (a FIFO or device is refused before any read). Throws std::runtime_error
// with a readable message when the path names no regular file, cannot be
// opened or read, or holds more than `max_bytes` (a file that grows while it
// is read is held to the same bound).
std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---- folder trees: the files of a watch folder and its subfolders ----

// A regular file found in a folder tree.
struct TreeFile {
  std::string path;    // relative to the root, its components joined by "/"
  std::string target;  // what read_tree_file opens: `path`, or for a link to a
                       // file inside the tree, the path of that file
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
};

// Something in the tree that was not taken: a subfolder that cannot be
// listed, a link that leads out of the tree or to nothing, an entry of a
// wanted name that is no regular file. `reason` is readable.
struct TreeSkip {
  std::string path;  // relative to the root
  std::string reason;
};

// The folder a tree was listed from, as it was then: its path and the
// identity of the folder that path led to.
struct TreeRoot {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct FolderTree {
  TreeRoot root;
  std::vector<TreeFile> files;     // in byte order of their paths
  std::vector<TreeSkip> problems;  // in the order they were met
};

// The regular files of the folder `root` whose name `wanted` accepts, and
// those of its subfolders down to `max_depth` levels below it (0: the root's
// own files only). Subfolders are entered whatever their name. Links are
// followed only to files and folders inside the tree (the root's real path):
// a link that leads out of it, or to nothing, is a problem; each folder is
// entered once however many links lead to it, and a file reached both by a
// link and by its own name is taken once, under its own name. Entries that
// vanish while the tree is listed are left out. Throws std::runtime_error
// when the root cannot be listed (missing, no folder, no permission).
FolderTree list_folder_tree(const std::filesystem::path& root, int max_depth,
                            const std::function<bool(std::string_view name)>& wanted);

// Why a file of a folder tree was not read.
enum class TreeReadFailure {
  Vanished,    // nothing is at its path any more
  Replaced,    // the file, or a folder on its path, is now a link, a folder or a file
  Locked,      // another program holds a lock on it (only when asked to refuse those)
  Changing,    // its size or modification time changed while it was read
  Unreadable,  // no permission, an input error, larger than allowed, no regular file
};

class TreeReadError : public std::runtime_error {
 public:
  TreeReadError(TreeReadFailure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  TreeReadFailure failure() const { return failure_; }

 private:
  TreeReadFailure failure_;
};

struct TreeFileContent {
  std::string bytes;
  std::uint64_t size = 0;     // as the open file showed it, before and after the read
  std::int64_t mtime_ns = 0;  // likewise
};

// Reads the regular file at `target` (a TreeFile's) under `root` (its
// tree's) whole, opening each folder on the way and the file itself without
// following a link, so that a folder replaced by a link since the listing is
// never left through it; a root path that leads to another folder than at
// the listing fails as Replaced. With `refuse_locked`, a file on which another program holds a
// lock (a POSIX record lock or a BSD lock for writing; on Windows, a file
// opened without sharing) is not read. Throws TreeReadError.
TreeFileContent read_tree_file(const TreeRoot& root, const std::string& target,
                               std::uint64_t max_bytes, bool refuse_locked);

// Whether `path` is absolute by the host's rules: "/..." on POSIX; on Windows
// a leading slash or backslash, or a drive letter followed by ":\" or ":/".
bool is_host_absolute_path(const std::string& path);
bool is_posix_absolute_path(const std::string& path);
bool is_windows_absolute_path(const std::string& path);

// Waits for many sockets at once until one has bytes to read (or its peer
// closed it), and can be woken from another thread: epoll and an eventfd on
// Linux. One thread waits; add, remove and wait belong to that thread, wake()
// may come from any.
class SocketWaiter {
 public:
  // Throws std::runtime_error when the host refuses the waiter.
  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  void add(int socket);
  void remove(int socket);
  // Waits up to `timeout` for sockets with something to read, or for wake();
  // `ready` is replaced by the sockets found ready (at most 256). A wake()
  // made before or during the wait is used up by it.
  void wait(std::chrono::milliseconds timeout, std::vector<int>& ready);
  // Makes the current or the next wait() return at once. Thread-safe.
  void wake();

 private:
  int poll_ = -1;
  int wake_ = -1;
};
// The operating system's id of this process.
std::int64_t current_process_id();

// Points standard output and standard error, where the process was started
// without them (no console), at a sink that discards everything, so writes
// to them cannot fail or land in a file opened later.
void ensure_standard_streams();

// Keeps a write to a closed pipe or socket from ending the process: the
// write fails with an error instead (SIGPIPE ignored on POSIX).
void ignore_broken_pipes();

// The host's requests to stop the process that are taken by
// on_stop_request: interrupt and terminate (SIGINT, SIGTERM), and with
// kAlsoHangup the closing of the terminal (SIGHUP).
enum class StopRequests { kInterruptTerminate, kAlsoHangup };

// Holds the stop requests back from the calling thread and every thread it
// starts afterwards, until on_stop_request takes them: call it first in
// main, before any thread starts. A request that comes in between waits.
void hold_stop_requests(StopRequests requests);

// What on_stop_request started. Its end makes a stop request that comes
// later call nothing, and first waits for a call under way to return: what
// `on_stop` reaches may go once the watch has ended (keep the watch in the
// scope of what its `on_stop` uses).
class StopRequestWatch {
 public:
  struct State;
  StopRequestWatch() = default;
  explicit StopRequestWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  StopRequestWatch(StopRequestWatch&&) noexcept = default;
  StopRequestWatch& operator=(StopRequestWatch&& other) noexcept;
  ~StopRequestWatch() { end(); }
  // Ends the watch now (see above).
  void end();

 private:
  std::shared_ptr<State> state_;
};

// Starts a detached thread that waits for the first stop request held back
// by hold_stop_requests and calls `on_stop` with its signal number (the
// process's exit code for it is 128 + that number: 130 for an interrupt, 143
// for terminate, 129 for a hangup), unless the watch returned has ended.
[[nodiscard]] StopRequestWatch on_stop_request(std::function<void(int signal_number)> on_stop);

// Size and last modification time of a file, the link itself where `path`
// names a symbolic link.
struct FileStamp {
  bool regular = false;  // a regular file (not a folder, link, FIFO, ...)
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
};
// Nothing when `path` does not exist or cannot be examined.
std::optional<FileStamp> find_file_stamp(const std::filesystem::path& path);

// The host's device that discards what is written to it ("/dev/null").
const char* null_device_path();

// The folders where the host keeps Tesseract's language models, most
// likely first.
std::vector<std::filesystem::path> ocr_model_folder_candidates();

}  // namespace norvex
