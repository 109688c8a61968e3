#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quorlane::base {

// The text of an errno value in lower case ("no such file or directory"), the
// way causes read inside our own messages.
std::string ErrnoText(int err);
// The C library's own wording of it ("No such file or directory").
std::string ErrnoDescription(int err);

// The user's home folder ($HOME); none when it is unset or empty.
std::optional<std::string> HomeDir();

// Lexical clean-up of a slash-separated path: no doubled separators, no "."
// elements, ".." folded where possible, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are
// empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned ("." when there is no folder part).
std::string DirName(std::string_view path);

// Whether something exists at path (symbolic links followed).
bool PathExists(const std::string& path);
// Whether path names a folder (symbolic links followed).
bool IsDir(const std::string& path);

// Creates path and any missing parents with mode (before the umask). An
// existing folder is fine. The error (kind Other) reads "mkdir <path>:
// <cause>" with the path that could not be made.
Status MkdirAll(const std::string& path, mode_t mode);

// The whole file. Errors (kind Other): "open <path>: <cause>", "read <path>:
// <cause>".
Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of data to fd, retrying short writes; false on any failure
// (errno tells which).
bool WriteAll(int fd, std::string_view data);

// Whether path names a regular file this process may execute (symbolic
// links followed).
bool IsExecutableFile(const std::string& path);

// The first executable file called name in a folder of this process's PATH
// ("/bin:/usr/bin" when PATH is unset, as for exec). Relative entries are
// passed over: they would resolve against whatever the working folder
// happens to be.
std::optional<std::string> LookPath(std::string_view name);

// The folder for temporary files: TMPDIR when set and not empty, else /tmp.
std::string TempFolder();

// A new, empty file "<prefix><random digits><suffix>" in TempFolder(), made
// exclusively, readable only by us and open for writing (close-on-exec).
// The error (kind Other) reads "open <folder>/<prefix>*<suffix>: <cause>".
struct TempFile {
  Fd fd;
  std::string path;
};
Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix);

}  // namespace quorlane::base
