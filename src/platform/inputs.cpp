/*
 * Turns command-line words into inputs: standard input's word stays as it is, a folder under the
 * recursive option is walked by Walker into the regular files below it, and any other word stays
 * one input. Walker lists each folder, sorts its names and recurses depth first, keeping a stack
 * of the device and inode of the folders it is inside. StandardInputPath copies standard input at
 * most once and rethrows a failed copy on every call.
 */
#include "platform/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/fatal.h"

namespace vrk {
namespace {

// Two paths to the same folder give equal ids, which lets a link back into the walk be recognised.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

class Walker {
 public:
  Walker(const WalkOptions& options, std::vector<InputName>& result) : options_(options), result_(result) {}

  void Walk(const std::string& folder, const std::string& shown, const std::string& relative) {
    struct stat st {};
    // A folder that cannot be looked at is passed over silently, unlike one that cannot be opened.
    if (stat(folder.c_str(), &st) != 0) return;
    const FolderId id{st.st_dev, st.st_ino};
    // A folder already on the ancestor stack is skipped, so links that loop back end the walk.
    if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) return;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
      // The unreadable folder becomes an input carrying its error line, reported where the folder
      // sorts.
      result_.push_back({shown, folder, relative, true,
                         "Error: Cannot read " + shown + ": " + std::strerror(errno)});
      return;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, entry->d_type);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    // Pushed after the listing and popped after the children, so the stack holds just the folders
    // on the current path.
    ancestors_.push_back(id);
    for (const auto& [name, type] : entries) {
      const std::string path = Join(folder, name);
      const std::string child_shown = Join(shown, name);
      const std::string child_relative = relative.empty() ? name : relative + "/" + name;
      // The folder's own word on what an entry is spares a look at most
      // of them; links and entries of unknown kind are looked at.
      bool is_folder = type == DT_DIR;
      bool is_file = type == DT_REG;
      bool symlink = type == DT_LNK;
      // For a link, lstat confirms it is one and stat finds what it leads to.
      if (type == DT_UNKNOWN || symlink) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0) continue;
        struct stat target = link;
        symlink = S_ISLNK(link.st_mode);
        if (symlink && stat(path.c_str(), &target) != 0) continue;  // a dangling link
        is_folder = S_ISDIR(target.st_mode);
        is_file = S_ISREG(target.st_mode);
      }
      if (is_folder) {
        // A real subfolder is always walked; a link to one is walked only under follow.
        if (!symlink || options_.follow) Walk(path, child_shown, child_relative);
      } else if (is_file) {
        result_.push_back({child_shown, path, child_relative, true, {}});
      }
    }
    ancestors_.pop_back();
  }

  static std::string Join(const std::string& folder, const std::string& name) {
    // Avoids a doubled slash: "a/" with "b" and "a" with "b" both give "a/b".
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
  }

 private:
  const WalkOptions& options_;
  std::vector<InputName>& result_;
  std::vector<FolderId> ancestors_;
};

std::string CopyStandardInput() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) {
    throw FatalError(std::string("Error: Cannot read standard input: ") + std::strerror(errno));
  }
  // A regular file is reopened from its start through the descriptor path, so no copy is made.
  if (S_ISREG(st.st_mode)) return "/proc/self/fd/0";
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  // Where the unnamed form is not supported, the fallback makes a named file and unlinks it at
  // once.
  fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
#endif
  if (fd < 0) {
    std::string pattern = folder + "/.standard-input.XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) {
    throw FatalError("Error: Cannot copy standard input into " + folder + ": " +
                     std::strerror(errno));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("Error: Cannot read standard input: ") + std::strerror(errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      // An interrupted write is retried with the same remaining bytes.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        throw FatalError("Error: Cannot copy standard input into " + folder + ": " +
                         std::strerror(errno));
      }
      done += w;
    }
  }
  // The copy stays open (and so in existence) for the rest of the run.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

std::vector<InputName> ExpandInputs(std::span<const std::string> words,
                                    const WalkOptions& options) {
  std::vector<InputName> result;
  Walker walker(options, result);
  for (const std::string& word : words) {
    if (word == kStandardInput) {
      result.push_back({kStandardInputShown, kStandardInput, {}, false, {}});
      continue;
    }
    struct stat st {};
    if (options.recursive && stat(word.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walker.Walk(word, word, {});
      continue;
    }
    result.push_back({word, word, {}, false, {}});
  }
  return result;
}

std::string StandardInputPath() {
  static std::once_flag once;
  static std::string path;
  static std::string failure;
  // call_once runs the copy once even for concurrent callers; later calls return the stored path.
  std::call_once(once, [] {
    try {
      path = CopyStandardInput();
    } catch (const FatalError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw FatalError(failure);
  return path;
}

}  // namespace vrk
