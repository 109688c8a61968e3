/*
 * Decides whether a path stays inside a root folder, and opens a file only when it does. AbsPath
 * and WithinRoot work on the text of the path; Contain then resolves the links in its folder and
 * compares real locations; OpenContained opens the resolved path and checks the descriptor it got.
 * A path refused by its text is never resolved on disk.
 */
#include "base/contain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace quorlane::base {
namespace {

std::optional<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  // Cuts the buffer at the terminator; otherwise the NULs that fill it up to PATH_MAX would become
  // part of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Both cleaned and absolute: whether p is root or lies below it.
bool atOrBelow(const std::string& root, const std::string& p) {
  if (p == root) return true;
  // Needed because the slash test below fails for this root: with "/" and "/etc", the character at
  // index 1 is 'e'.
  if (root == "/") return true;
  // The slash after the prefix keeps siblings out: for root "/a/root", index 7 of "/a/rootx/f" is
  // 'x', while in "/a/root/f" it is '/'.
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

std::optional<std::string> realPath(const std::string& path, int& err) {
  // Given a null buffer, realpath allocates the result, which is freed below once copied.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(r);
  std::free(r);
  return out;
}

std::string baseName(const std::string& cleanAbs) {
  auto slash = cleanAbs.rfind('/');
  return slash == std::string::npos ? cleanAbs : cleanAbs.substr(slash + 1);
}

}  // namespace

std::optional<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  auto cwd = workingDir();
  if (!cwd) return std::nullopt;
  return JoinPath(*cwd, path);
}

std::string RootIn(std::string_view dataDir, std::string_view folder) {
  std::string joined = JoinPath(dataDir, folder);
  return AbsPath(joined).value_or(CleanPath(joined));
}

std::optional<std::string> WithinRoot(const std::string& root, const std::string& path) {
  if (TrimSpace(path).empty()) return std::nullopt;
  auto abs = AbsPath(path);
  if (!abs) return std::nullopt;
  // atOrBelow accepts the root itself, so equality is refused separately. The path is already
  // cleaned, so "sub/.." under the root is caught here too.
  if (*abs == root || !atOrBelow(root, *abs)) return std::nullopt;
  return abs;
}

Containment Contain(const std::string& root, const std::string& path) {
  Containment out;
  auto abs = WithinRoot(root, path);
  if (!abs) return out;
  out.Abs = *abs;
  // The lexical test alone would follow a folder link out of the root: the
  // folder's real location must lie inside the root's real location.
  int err = 0;
  // Resolves the folder only: resolving the whole path would follow a link in the last element and
  // hide it from the caller.
  auto realDir = realPath(DirName(*abs), err);
  if (!realDir) {
    if (err == ENOENT) {
      out.verdict = Containment::Inside;  // no folder, so no file either
      return out;
    }
    out.verdict = Containment::LookupFailed;
    out.Err = err;
    return out;
  }
  int rootErr = 0;
  auto realRoot = realPath(root, rootErr);
  // A file directly in the root has realDir equal to realRoot, which counts as inside. A refusal
  // here leaves the verdict at its default, Outside, with Abs filled in.
  if (!realRoot || !atOrBelow(*realRoot, *realDir)) return out;
  out.verdict = Containment::Inside;
  out.Real = JoinPath(*realDir, baseName(*abs));
  return out;
}

Result<int> OpenContained(const std::string& root, const std::string& path, int flags,
                          mode_t mode) {
  auto where = Contain(root, path);
  if (where.verdict == Containment::LookupFailed)
    return Fail("resolve " + where.Abs + ": " + ErrnoText(where.Err));
  if (where.verdict != Containment::Inside || !where.Real)
    return Fail("no such file inside " + root, ErrorKind::NotFound);
  // O_NONBLOCK: opening a pipe must not wait for a writer before fstat
  // refuses it.
  int fd =
      ::open(where.Real->c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    // ELOOP: the last element is a link.
    if (err == ENOENT || err == ELOOP || err == ENOTDIR)
      return Fail("open " + where.Abs + ": " + ErrnoText(err), ErrorKind::NotFound);
    return Fail("open " + where.Abs + ": " + ErrnoText(err));
  }
  struct stat info {};
  // Asks the descriptor and not the path, so the file checked is the one opened even if the name
  // has since been moved to another.
  if (::fstat(fd, &info) != 0) {
    int err = errno;
    ::close(fd);
    return Fail("stat " + where.Abs + ": " + ErrnoText(err));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(where.Abs + " is not a regular file", ErrorKind::NotFound);
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace quorlane::base
