// POSIX host facilities (Linux and macOS).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/utils/platform.h"

// tcmalloc's release call, present when the program links tcmalloc (the
// service's programs do; tests and sanitizer builds do not).
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace norvex {

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return std::filesystem::current_path(ec) / "norvex";
}

void open_in_browser(const std::string& url) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    // Detach the opener's output from the service's console.
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
#ifdef __APPLE__
    execlp("open", "open", url.c_str(), static_cast<char*>(nullptr));
#else
    execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
#endif
    _exit(127);
  }
  // Reap the opener without blocking start-up on the browser itself.
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    throw std::runtime_error("no browser opener found (xdg-open)");
  }
}

std::string host_name() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "localhost";
  return buf.data();
}

std::optional<std::string> outbound_ipv4_address() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  std::optional<std::string> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) result = text;
    }
  }
  close(fd);
  return result;
}

std::optional<MemoryInfo> physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  MemoryInfo info;
  info.total = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  info.available = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemAvailable:") {
      info.available = value * 1024;
      break;
    }
  }
  if (info.available == 0) {
    const long avail = sysconf(_SC_AVPHYS_PAGES);
    if (avail > 0) info.available = static_cast<std::uint64_t>(avail) * page_size;
  }
  return info;
}

void return_free_memory_to_system() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<unsigned> logical_cpu_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

std::optional<unsigned> usable_cpu_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return logical_cpu_count();
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<std::uint64_t> peak_resident_bytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
#if defined(__APPLE__)
  return static_cast<std::uint64_t>(usage.ru_maxrss);  // bytes there
#else
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
#endif
}

std::string os_description() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.version;
}

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  (void)name;
#endif
}

std::filesystem::path system_drive_root() { return "/"; }

std::string uuid4() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) == 0) {
    const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
#endif
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

bool is_posix_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool is_windows_absolute_path(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool is_host_absolute_path(const std::string& path) { return is_posix_absolute_path(path); }

std::string read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO without a writer cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)));
  // NOLINTNEXTLINE(cppcoreguidelines-special-member-functions): a scope guard, never copied
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("Is a directory");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    throw std::runtime_error("File is larger than " + std::to_string(max_bytes >> 20) + " MiB (" +
                             std::to_string(size) + " bytes)");
  }

  std::string content;
  content.reserve(size);
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      throw std::runtime_error("File is larger than " + std::to_string(max_bytes >> 20) + " MiB");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// ---- folder trees ----

namespace {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

using FileKey = std::pair<dev_t, ino_t>;
FileKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::vector<std::string> path_components(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t cut = relative.find('/', start);
    const std::size_t end = cut == std::string::npos ? relative.size() : cut;
    if (end > start) parts.push_back(relative.substr(start, end - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return parts;
}

// Opens `relative` under the folder `dir_fd` one component at a time, never
// following a link: every folder on the way with O_DIRECTORY | O_NOFOLLOW,
// the last component with `last_flags` | O_NOFOLLOW. -1 with errno set on
// failure.
int open_beneath(int dir_fd, const std::string& relative, int last_flags) {
  const std::vector<std::string> parts = path_components(relative);
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  Fd current;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      errno = EACCES;
      return -1;
    }
    Fd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    current = std::move(next);
    at = current.get();
  }
  if (parts.back() == "..") {
    errno = EACCES;
    return -1;
  }
  return ::openat(at, parts.back().c_str(), last_flags | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the open folder `dir_fd`, "." and ".." left out, in byte order.
// Throws std::runtime_error when the folder cannot be read.
std::vector<std::string> entry_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error(errno_text(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    throw std::runtime_error(errno_text(error));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // The copy shares the folder's read position with `dir_fd`: start at the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw std::runtime_error(errno_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TreeWalk {
 public:
  TreeWalk(std::string root_real, int max_depth,
           const std::function<bool(std::string_view)>& wanted)
      : root_real_(std::move(root_real)), max_depth_(max_depth), wanted_(wanted) {}

  FolderTree run(const std::filesystem::path& root, int root_fd) {
    struct stat st {};
    if (::fstat(root_fd, &st) != 0) throw std::runtime_error(errno_text(errno));
    entered_.insert(key_of(st));
    tree_.root = {root, static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino)};
    root_fd_ = root_fd;
    walk(root_fd, "", 0);
    // A file reached through a link is taken once, and not at all when it
    // is taken under its own name.
    std::set<FileKey> taken = own_files_;
    for (Linked& l : linked_) {
      if (taken.insert(l.key).second) tree_.files.push_back(std::move(l.file));
    }
    std::sort(tree_.files.begin(), tree_.files.end(),
              [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
    return std::move(tree_);
  }

 private:
  struct Linked {
    TreeFile file;
    FileKey key;
  };

  void problem(const std::string& path, const std::string& reason) {
    tree_.problems.push_back({path, reason});
  }

  void walk(int dir_fd, const std::string& prefix, int depth) {
    std::vector<std::string> names;
    try {
      names = entry_names(dir_fd);
    } catch (const std::runtime_error& e) {
      if (prefix.empty()) throw;
      problem(prefix.substr(0, prefix.size() - 1),
              std::string("Cannot list the folder: ") + e.what());
      return;
    }
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: nothing to take.
        if (errno != ENOENT) problem(path, errno_text(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        follow_link(path, name, depth);
      } else if (S_ISDIR(st.st_mode)) {
        if (depth < max_depth_) enter(dir_fd, name, path, depth + 1);
      } else if (S_ISREG(st.st_mode)) {
        if (!wanted_(name)) continue;
        tree_.files.push_back(
            {path, path, static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)});
        own_files_.insert(key_of(st));
      } else if (wanted_(name)) {
        problem(path, "Not a regular file");
      }
    }
  }

  // Walks the folder `name` of `dir_fd` at `depth`, unless it was entered
  // already.
  void enter(int dir_fd, const std::string& name, const std::string& path, int depth) {
    Fd fd(open_beneath(dir_fd, name, O_RDONLY | O_DIRECTORY));
    if (!fd) {
      if (errno != ENOENT) problem(path, "Cannot list the folder: " + errno_text(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !entered_.insert(key_of(st)).second) return;
    walk(fd.get(), path + "/", depth);
  }

  void follow_link(const std::string& path, const std::string& name, int depth) {
    std::unique_ptr<char, void (*)(void*)> resolved(
        ::realpath((root_real_ + "/" + path).c_str(), nullptr), std::free);
    if (!resolved) {
      if (wanted_(name)) problem(path, "The link leads to nothing");
      return;
    }
    const std::string target = resolved.get();
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      if (wanted_(name)) problem(path, "The link leads to nothing");
      return;
    }
    const bool folder = S_ISDIR(st.st_mode);
    const bool takes = folder ? depth < max_depth_ : wanted_(name);
    if (!takes) return;
    if (target == root_real_) return;  // the root itself: entered already
    if (target.rfind(root_real_ + "/", 0) != 0) {
      problem(path, "Not followed: the link leads out of the input folder");
      return;
    }
    const std::string inside = target.substr(root_real_.size() + 1);
    if (folder) {
      Fd fd(open_beneath(root_fd_, inside, O_RDONLY | O_DIRECTORY));
      if (!fd) {
        if (errno != ENOENT) problem(path, "Cannot list the folder: " + errno_text(errno));
        return;
      }
      struct stat entered {};
      if (::fstat(fd.get(), &entered) != 0 || !entered_.insert(key_of(entered)).second) return;
      walk(fd.get(), path + "/", depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      linked_.push_back(
          {{path, inside, static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)}, key_of(st)});
    } else {
      problem(path, "Not a regular file");
    }
  }

  const std::string root_real_;
  const int max_depth_;
  const std::function<bool(std::string_view)>& wanted_;
  int root_fd_ = -1;
  FolderTree tree_;
  std::set<FileKey> entered_;    // folders walked, by device and inode
  std::set<FileKey> own_files_;  // files taken under their own names
  std::vector<Linked> linked_;   // files reached through links, in the order met
};

[[noreturn]] void tree_read_failure(int error, const std::string& target) {
  switch (error) {
    case ENOENT:
      throw TreeReadError(TreeReadFailure::Vanished, "No such file or directory");
    case ELOOP:
    case EMLINK:  // what some systems answer for O_NOFOLLOW on a link
      throw TreeReadError(TreeReadFailure::Replaced,
                          "A link now stands on the path of " + target + ": not followed");
    case ENOTDIR:
      throw TreeReadError(TreeReadFailure::Replaced,
                          "A folder on the path of " + target + " is no longer a folder");
    default:
      throw TreeReadError(TreeReadFailure::Unreadable, errno_text(error));
  }
}

// Whether another open file holds a lock for writing on `fd`'s file: a POSIX
// record lock of another process, or a BSD lock of any other open file.
bool locked_by_another(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  ::flock(fd, LOCK_UN);
  return false;
}

}  // namespace

FolderTree list_folder_tree(const std::filesystem::path& root, int max_depth,
                            const std::function<bool(std::string_view name)>& wanted) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) throw std::runtime_error(root.string() + ": " + errno_text(errno));
  std::unique_ptr<char, void (*)(void*)> real(::realpath(root.c_str(), nullptr), std::free);
  if (!real) throw std::runtime_error(root.string() + ": " + errno_text(errno));
  std::string root_real = real.get();
  if (root_real == "/") root_real.clear();  // "/" + path stays one slash
  return TreeWalk(std::move(root_real), std::max(max_depth, 0), wanted).run(root, root_fd.get());
}

TreeFileContent read_tree_file(const TreeRoot& root, const std::string& target,
                               std::uint64_t max_bytes, bool refuse_locked) {
  Fd root_fd(::open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) tree_read_failure(errno, target);
  struct stat root_now {};
  if (::fstat(root_fd.get(), &root_now) != 0) tree_read_failure(errno, target);
  if (static_cast<std::uint64_t>(root_now.st_dev) != root.device ||
      static_cast<std::uint64_t>(root_now.st_ino) != root.inode) {
    throw TreeReadError(TreeReadFailure::Replaced,
                        "The input folder was replaced since it was listed");
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the reader.
  Fd fd(open_beneath(root_fd.get(), target, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) tree_read_failure(errno, target);

  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) tree_read_failure(errno, target);
  if (S_ISDIR(before.st_mode)) {
    throw TreeReadError(TreeReadFailure::Replaced, target + " is now a folder");
  }
  if (!S_ISREG(before.st_mode)) {
    throw TreeReadError(TreeReadFailure::Unreadable, "Not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > max_bytes) {
    throw TreeReadError(TreeReadFailure::Unreadable,
                        "File is larger than " + std::to_string(max_bytes >> 20) + " MiB (" +
                            std::to_string(size) + " bytes)");
  }
  if (refuse_locked && locked_by_another(fd.get())) {
    throw TreeReadError(TreeReadFailure::Locked, "Held open by another program (locked)");
  }

  TreeFileContent out;
  out.bytes.reserve(size);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw TreeReadError(TreeReadFailure::Unreadable, errno_text(errno));
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      throw TreeReadError(TreeReadFailure::Changing, "Grew while it was read");
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) tree_read_failure(errno, target);
  if (after.st_size != before.st_size || mtime_ns_of(after) != mtime_ns_of(before) ||
      out.bytes.size() != size) {
    throw TreeReadError(TreeReadFailure::Changing, "Changed while it was read");
  }
  out.size = size;
  out.mtime_ns = mtime_ns_of(before);
  return out;
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(getpid()); }

void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int sink = open("/dev/null", O_WRONLY);
      if (sink >= 0 && sink != fd) {
        dup2(sink, fd);
        close(sink);
      }
    }
  }
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

namespace {

// The set hold_stop_requests blocked; written before any other thread
// starts, read by the watcher on_stop_request starts.
sigset_t held_stop_signals;

}  // namespace

void hold_stop_requests(StopRequests requests) {
  sigemptyset(&held_stop_signals);
  sigaddset(&held_stop_signals, SIGINT);
  sigaddset(&held_stop_signals, SIGTERM);
  if (requests == StopRequests::kAlsoHangup) sigaddset(&held_stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &held_stop_signals, nullptr);
}

struct StopRequestWatch::State {
  std::mutex mutex;  // held while on_stop runs; guards on_stop
  std::function<void(int)> on_stop;
};

StopRequestWatch& StopRequestWatch::operator=(StopRequestWatch&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopRequestWatch::end() {
  const std::shared_ptr<State> state = std::move(state_);
  if (!state) return;
  const std::lock_guard lock(state->mutex);
  state->on_stop = nullptr;
}

StopRequestWatch on_stop_request(std::function<void(int signal_number)> on_stop) {
  auto state = std::make_shared<StopRequestWatch::State>();
  state->on_stop = std::move(on_stop);
  const sigset_t signals = held_stop_signals;
  std::thread([signals, state] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    const std::lock_guard lock(state->mutex);
    if (state->on_stop) state->on_stop(signal_number);
  }).detach();
  return StopRequestWatch(std::move(state));
}

std::optional<FileStamp> find_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

const char* null_device_path() { return "/dev/null"; }

std::vector<std::filesystem::path> ocr_model_folder_candidates() {
  // Debian's packages first, then the places of builds from source.
  return {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
          "/usr/share/tessdata", "/usr/local/share/tessdata"};
}

}  // namespace norvex
