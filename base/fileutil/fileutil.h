// Whole-file reads and atomic whole-file writes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace fileutil {

// A failed system call on a path: "open /etc/x: Permission denied". err is
// the errno value.
struct PathError : errors::Payload {
  PathError(std::string op, std::string path, int err) : op(std::move(op)), path(std::move(path)), err(err) {}
  std::string Message() const override;
  std::string op;
  std::string path;
  int err;
};

// An error holding a PathError.
errors::Error SysError(std::string op, std::string path, int err);

// True when err holds a PathError for ENOENT.
bool IsNotExist(const errors::Error& err);

// The whole content of the file at path (symbolic links followed).
Result<std::string> ReadFile(const std::string& path);

// A file that another program or a user writes: links are followed, but only
// a regular file of at most maxSize bytes is read, from the descriptor that
// was checked. O_NONBLOCK: a FIFO in its place must not wait for a writer.
// Errors: a PathError for open, stat and read; "open <path>: not a regular
// file"; "read <path>: larger than <maxSize> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t maxSize);

// A file that a user controls (a login certificate the user's application
// writes), read by a program with more rights than that user, such as root.
// The path is taken one element at a time, each opened beside the directory
// descriptor before it without following links: a symbolic link is followed
// only when root or the user this program runs as owns it (a system's
// /home -> /var/home), never one of another user. What the path leads to must
// be a regular file of at most maxSize bytes owned by owner, or, without one,
// by the owner of the directory that holds it (a user's file lives in a
// directory of that user); it is read from the descriptor that was checked,
// and neither a FIFO nor a device is ever opened for reading. Errors: a
// PathError for a failed system call ("open <path>: No such file or
// directory" for a missing element, so IsNotExist holds); "open <path>: not a
// regular file"; "open <path>: symbolic link <link> is owned by uid <n>, not
// by root" ("not by root or uid <u>" in a program that runs as uid u);
// "open <path>: owned by uid <n>, not by uid <m>"; "read <path>: larger than
// <maxSize> bytes".
Result<std::string> ReadUserFile(const std::string& path, std::optional<uid_t> owner, size_t maxSize);

// The same for a program that runs as the user (owner: its effective uid)
// and reads the user's own file: the directories before the last element are
// resolved as usual, and the last element as ReadUserFile takes it (a link
// there is followed only when root or this program's user owns it). The file
// must be a regular file that owner owns; the errors are those of
// ReadUserFile.
Result<std::string> ReadOwnedFile(const std::string& path, uid_t owner, size_t maxSize);

// Everything that remains to be read from fd; path names it in the error.
Result<std::string> ReadFd(int fd, const std::string& path);

// The entry names of the open directory dirfd ("." and ".." left out) in
// ascending byte order; path names it in the error. dirfd stays open and
// is read from its start.
Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, const std::string& path);

// Creates dir and each missing parent with exactly `mode` (set with chmod, so
// the umask does not narrow it). Directories that exist are left as they are;
// a path element that exists and is not a directory fails with ENOTDIR.
errors::Error MkdirAll(const std::string& dir, mode_t mode);

struct WriteOptions {
  mode_t mode = 0600;               // permission bits of the written file
  bool keep_existing_mode = false;  // when replacing a file, keep its permission bits instead of `mode`
  mode_t dir_mode = 0755;           // mode of parent directories that have to be created
};

// Replaces the file at path with data so that a reader (or a crash) sees
// either the old content or the new, never a part:
//   1. creates missing parent directories with dir_mode;
//   2. writes data to a new file of unpredictable name in the same directory
//      (O_CREAT|O_EXCL|O_NOFOLLOW), fsyncs it, gives it the owner of the file it
//      replaces and the mode the options ask for (fchmod, not the umask);
//   3. renames it over path and fsyncs the directory.
// A symbolic link at path is replaced by the file, not followed. On a failure
// before the rename the temporary file is removed and the old file is
// untouched; a failure of the final directory sync is reported although the
// new content is then already in place.
errors::Error WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// Opens path for appending, creating it with exactly mode (fchmod, not the
// umask) when it is missing (an existing file keeps its own mode), and closes
// it again.
errors::Error TouchFile(const std::string& path, mode_t mode);

// Points the symbolic link at link to target in one step: a new link
// "<link>.new" (an old one of that name removed first) renamed over link, so
// that a reader sees the old target or the new, never none. Errors:
// "symlink: symlink <target> <link>.new: <cause>", "rename: rename <link>.new
// <link>: <cause>" (the new link removed again).
errors::Error ReplaceSymlink(const std::string& link, const std::string& target);

}  // namespace fileutil
