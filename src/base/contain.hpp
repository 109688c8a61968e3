#pragma once

// Keeping file operations inside a root folder: the one test the capture
// pruner, the attachment files and the capture videos share before they
// write, serve or delete anything.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorlane::base {

// The cleaned absolute form of path, a relative one taken against the
// working folder; none when the working folder cannot be read.
std::optional<std::string> AbsPath(std::string_view path);

// The absolute form of a folder inside the data folder ("captures",
// "attachments"); the cleaned joined path when the working folder cannot be
// read.
std::string RootIn(std::string_view dataDir, std::string_view folder);

// The cleaned absolute form of path when it lies strictly inside root (a
// cleaned absolute path); none for a blank path, the root itself, or anything
// outside. Lexical only: Contain also resolves links.
std::optional<std::string> WithinRoot(const std::string& root, const std::string& path);

// Where a path lies with respect to a root folder once links are resolved.
struct Containment {
  enum Verdict {
    Inside,        // Real names the file, or is none when its folder is missing
    Outside,       // blank, the root itself, or elsewhere (also through a folder link)
    LookupFailed,  // the folder could not be resolved for another reason (Err)
  };
  Verdict verdict = Outside;
  // The cleaned absolute path, as messages show it; empty when Outside
  // lexically.
  std::string Abs;
  // The same file in its resolved folder; none when the folder does not
  // exist. The last element is never resolved, so a link there is still a
  // link: callers look it up with lstat or open it with O_NOFOLLOW.
  std::optional<std::string> Real;
  int Err = 0;  // errno of the failed lookup
};

// WithinRoot, then the real location of the path's folder must lie at or
// below the real location of root (a root that cannot be resolved holds
// nothing).
Containment Contain(const std::string& root, const std::string& path);

// Opens a regular file inside root: Contain must find it Inside with its
// folder present, the last element is opened with O_NOFOLLOW (a link is
// refused) and close-on-exec, and the descriptor must name a regular file
// (fstat). flags are open(2)'s access and creation flags; mode applies to a
// file O_CREAT makes. The descriptor is the caller's to close. Errors: kind
// NotFound for a path outside root, a missing file or folder, a link or
// anything but a regular file; kind Other with the cause's text otherwise.
Result<int> OpenContained(const std::string& root, const std::string& path, int flags,
                          mode_t mode = 0);

}  // namespace quorlane::base
