/*
 * Small helpers over POSIX calls: errno texts, path cleaning and joining, directory creation,
 * whole-file reads and writes, program lookup and temporary files. CleanPath, JoinPath and DirName
 * work on the text alone and never touch the disk, so symbolic links are not resolved. Failures
 * that carry a message share one form: the operation, the path and the text from ErrnoText.
 */
#include "base/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace quorlane::base {

std::string ErrnoDescription(int err) {
  const char* d = strerrordesc_np(err);
  return d ? d : fmt::format("errno {}", err);
}

std::string ErrnoText(int err) {
  std::string text = ErrnoDescription(err);
  // Lowered to sit in the middle of a message; the cast is needed because tolower is undefined for
  // most negative values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return std::string(h);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A .. removes the element before it, unless that is itself a kept .., so a/../../b gives
      // ../b while /../b gives /b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      // ".." at the root stays at the root.
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

std::string joinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // All elements empty gives an empty string, where CleanPath would turn it into a dot.
  return any ? CleanPath(joined) : std::string();
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  return joinAll({a, b});
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinAll({a, b, c});
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that /a gives / and not a dot; CleanPath drops it elsewhere, so a/b gives
  // a.
  return CleanPath(path.substr(0, slash + 1));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
  }
  // Make the parent first; the root and "." always exist.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  // A slash at 0 means the parent is the root, so the recursion ends there.
  if (slash != std::string::npos && slash > 0) {
    TRY(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once, since the lstat below may overwrite it.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(fmt::format("mkdir {}: {}", path, ErrnoText(err)));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Open()) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string data;
  struct stat st {};
  // The size is only a hint for the reservation; the loop goes on until read returns 0, so a file
  // that reports size 0 or grows meanwhile is still read to its end.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) data.reserve(size_t(st.st_size));
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, size_t(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
    }
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the rest is offered again; on false, some of it may
    // already have been written.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories often carry the execute bit too, hence the check for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LookPath(std::string_view name) {
  // Unset, it is the C library's default search path, as exec takes it.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    // Empty and relative entries are passed over, so the result does not depend on the current
    // directory.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = JoinPath(entry, name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? tmp : "/tmp";
}

Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix) {
  const std::string dir = TempFolder();
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> digits;
  // Starts as EEXIST so the loop is entered; only a name already taken leads to another try, and
  // other errors end it.
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    std::string path = JoinPath(dir, fmt::format("{}{}{}", prefix, digits(rd), suffix));
    // O_EXCL makes open fail when the name exists, so a file already there is never opened or
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{Fd(fd), std::move(path)};
    err = errno;
  }
  return Fail(fmt::format("open {}: {}", JoinPath(dir, fmt::format("{}*{}", prefix, suffix)),
                          ErrnoText(err)));
}

}  // namespace quorlane::base
