#include "ops/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "ops/paths.h"
#include "sys/large_buffer.h"
#include "sys/regex.h"
#include "sys/unique_fd.h"

namespace qel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// The size of one read() of a file; the fuzz build makes it tiny so that
// lines cross chunk boundaries everywhere.
#ifndef QEL_READ_CHUNK
#define QEL_READ_CHUNK (size_t{1} << 20)
#endif
constexpr size_t kChunk = QEL_READ_CHUNK;

const Regex& rangePattern() {
  // "\z" where the pattern is usually written "$": in PCRE2 "$" also matches
  // before a final newline, which must not count as the end of a range.
  static const Regex re(R"(^(.*):(\d+)-(\d+)\z)");
  return re;
}

// Decimal digits, saturating at INT64_MAX.
int64_t digitsValue(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// A decimal integer with an optional sign, the whole text, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;  // accumulated as a negative number, which reaches INT64_MIN
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// offset + limit - 1 without wrapping around: a sum beyond 64 bits stays at the edge.
int64_t lastOf(int64_t offset, int64_t limit) {
  int64_t sum = 0;
  if (__builtin_add_overflow(offset, limit, &sum)) return limit > 0 ? kMax : kMin;
  return sum == kMin ? kMin : sum - 1;
}

std::string number(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "%6d\t": the number right-aligned in six columns, then a tab, in one append.
void appendLineNumber(std::string& out, int64_t n) {
  char buf[32] = "      ";
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  size_t len = static_cast<size_t>(r.ptr - digits);
  size_t width = std::max<size_t>(len, 6);
  std::memcpy(buf + width - len, digits, len);
  buf[width] = '\t';
  out.append(buf, width + 1);
}

// Counted in blocks whose byte-wide sums cannot overflow, a loop compilers
// turn into vector code.
uint64_t countNewlines(const char* p, size_t n) {
  uint64_t total = 0;
  while (n > 0) {
    size_t block = std::min<size_t>(n, 255);
    uint8_t c = 0;
    for (size_t i = 0; i < block; ++i) c = static_cast<uint8_t>(c + (p[i] == '\n'));
    total += c;
    p += block;
    n -= block;
  }
  return total;
}

template <typename Stat>
int64_t mtimeNs(const Stat& st) {
  if constexpr (requires { st.st_mtim; })
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  else
    return static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
}

// Entries sorted by name, one per line, folders (not links to them) with "/".
// An error part-way shows the entries read so far.
Status listFolder(const std::string& path, std::string& out) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return errnoStatus("open " + path, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) name.push_back('/');
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorted by name: the "/" added to folders must not move them.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string_view x(a), y(b);
    if (x.ends_with('/')) x.remove_suffix(1);
    if (y.ends_with('/')) y.remove_suffix(1);
    return x < y;
  });
  for (const std::string& name : names) {
    out += name;
    out += '\n';
  }
  return Status::Ok();
}

struct Streamed {
  int64_t count = 0;      // lines in the file
  int64_t cutBefore = 0;  // the first line left out for the bound; 0 when none was
  // Not a regular file (a device, a pipe): reading stopped before its end,
  // which may never come, at cutBefore; count is unknown.
  bool totalUnknown = false;
};

// Reads the file once, in chunks: the lines first..last are appended to `out`
// in the numbered form, the others only counted, so memory stays bounded
// whatever the file's size. `out` never grows beyond `bound`: the first line
// that does not fit whole ends the numbering. What is not a regular file may
// never end (/dev/zero, a pipe fed forever), so it is read only up to the last
// line asked for, at most `bound` bytes, and only what is there already.
Result<Streamed> streamLines(const std::string& path, int64_t first, int64_t last, std::string& out, size_t bound) {
  // Non-blocking, so that a named pipe nobody writes to reads as empty
  // instead of holding the request forever; regular files are not affected.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errnoStatus("open " + path, errno);
  // Room for the lines asked for, as far as the file and the bound allow:
  // memory only reserved is not touched, so a short range costs nothing.
  struct stat st;
  const int64_t lo = std::max<int64_t>(first, 1);
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0 && last >= lo) {
    uint64_t lines = static_cast<uint64_t>(last - lo) + 1;
    uint64_t room = static_cast<uint64_t>(st.st_size) + std::min<uint64_t>(lines, uint64_t{1} << 40) * 8;
    reserveLarge(out, std::min<uint64_t>(room, out.size() + bound));
  }
  std::unique_ptr<char[]> buf(new char[kChunk]);
  const int64_t hi = last;
  int64_t newlines = 0;     // so far; the current line is newlines + 1
  bool inLine = false;      // the current line's number has been written
  size_t lineMark = 0;      // out's size before the current line's number
  bool any = false;         // the file has at least one byte
  char lastByte = '\n';
  Streamed result;
  uint64_t consumed = 0;
  // Ends an endless read at `line`, the first line not shown.
  auto stopAt = [&](int64_t line) {
    if (inLine) out.resize(lineMark);
    inLine = false;
    result.totalUnknown = true;
    if (!result.cutBefore) result.cutBefore = line;
  };
  while (!result.totalUnknown) {
    if (!regular && consumed >= bound) {
      stopAt(newlines + 1);
      break;
    }
    ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!regular && errno == EAGAIN) {  // a pipe whose writer has nothing more yet
        stopAt(newlines + 1);
        break;
      }
      return errnoStatus("read " + path, errno);
    }
    if (n == 0) break;
    any = true;
    consumed += static_cast<uint64_t>(n);
    const char* p = buf.get();
    const char* end = p + n;
    lastByte = end[-1];
    while (p < end) {
      int64_t line = newlines + 1;
      if (result.cutBefore || line > hi) {
        if (!regular) {
          stopAt(line);
          break;
        }
        newlines += static_cast<int64_t>(countNewlines(p, static_cast<size_t>(end - p)));
        break;
      }
      if (line < lo) {
        // Skip whole chunks while the first line asked for lies beyond them.
        uint64_t need = static_cast<uint64_t>(lo - line);
        uint64_t rest = countNewlines(p, static_cast<size_t>(end - p));
        if (need > rest) {
          newlines += static_cast<int64_t>(rest);
          break;
        }
        for (uint64_t k = 0; k < need; ++k)
          p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))) + 1;
        newlines += static_cast<int64_t>(need);
        continue;
      }
      if (!inLine) {
        lineMark = out.size();
        appendLineNumber(out, line);
        inLine = true;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl + 1 : end;
      size_t len = static_cast<size_t>(stop - p);
      if (out.size() + len > bound) {
        out.resize(lineMark);
        inLine = false;
        result.cutBefore = line;
        continue;  // the rest is only counted
      }
      out.append(p, len);
      p = stop;
      if (nl) {
        ++newlines;
        inLine = false;
      }
    }
  }
  if (inLine) {  // the last line has no newline of its own
    if (out.size() + 1 > bound) {
      out.resize(lineMark);
      result.cutBefore = newlines + 1;
    } else {
      out.push_back('\n');
    }
  }
  result.count = newlines + (any && lastByte != '\n' ? 1 : 0);
  return result;
}

std::string boundText(size_t bound) {
  if (bound % (size_t{1} << 20) == 0) return number(static_cast<int64_t>(bound >> 20)) + " MiB";
  return number(static_cast<int64_t>(bound)) + " bytes";
}

}  // namespace

std::string ReadMemo::swap(const std::string& key, const std::string& stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string& slot = stamps_[key];
  std::string before = std::move(slot);
  slot = stamp;
  return before;
}

void ReadMemo::forget(const std::string& key, const std::string& stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = stamps_.find(key);
  if (it != stamps_.end() && it->second == stamp) stamps_.erase(it);
}

std::optional<PathRange> splitRange(std::string_view arg) {
  std::optional<std::vector<std::string>> m = rangePattern().match(arg);
  if (!m) return std::nullopt;
  return PathRange{(*m)[1], digitsValue((*m)[2]), digitsValue((*m)[3])};
}

Result<ReadArgs> parseReadArgs(const std::vector<std::string>& args) {
  ReadArgs parsed;
  int64_t offset = 1;
  int64_t limit = 2000;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-force") {
      parsed.force = true;
    } else if (a == "-offset" || a == "-limit") {
      if (i + 1 == args.size()) return Status(Code::kInvalidArgument, a + " needs a value");
      std::optional<int64_t> v = parseDecimal(args[++i]);
      if (!v) return Status(Code::kInvalidArgument, "bad number " + args[i]);
      (a == "-offset" ? offset : limit) = *v;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return Status(Code::kInvalidArgument, "usage: read <path>[:start-end]...");
  for (std::string& p : paths) {
    if (std::optional<PathRange> r = splitRange(p)) {
      parsed.targets.push_back({std::move(r->path), r->first, r->last});
    } else {
      parsed.targets.push_back({std::move(p), offset, lastOf(offset, limit)});
    }
  }
  return parsed;
}

OpResult read(const std::vector<std::string>& args, const std::string& dir, ReadMemo& memo, size_t bound) {
  Result<ReadArgs> parsed = parseReadArgs(args);
  if (!parsed.ok()) return {parsed.status().message(), 2};
  const bool headers = parsed->targets.size() > 1;
  std::string out;
  bool failed = false;
  bool full = false;  // the reply reached its bound; later paths are not read
  for (const ReadTarget& t : parsed->targets) {
    std::string path = abs(dir, t.path);
    if (headers) out += "==> " + path + " <==\n";
    if (full) {
      out += "... (not read: the reply reached its bound of " + boundText(bound) + ")\n";
      continue;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      out += "error: " + errnoStatus("stat " + path, errno).message() + "\n";
      failed = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Status s = listFolder(path, out);
      if (!s.ok()) {
        out += "error: " + s.message() + "\n";
        failed = true;
      }
      continue;
    }
    std::string key = path + ":" + number(t.first) + "-" + number(t.last);
    std::string stamp = number(mtimeNs(st)) + "/" + number(static_cast<int64_t>(st.st_size));
    std::string before = memo.swap(key, stamp);
    if (before == stamp && !parsed->force) {
      out += "[unchanged since your last read of this range; use -force to reprint]\n";
      continue;
    }
    size_t mark = out.size();
    Result<Streamed> lines = streamLines(path, t.first, t.last, out, bound);
    if (!lines.ok()) {
      out.resize(mark);
      out += "error: " + lines.status().message() + "\n";
      failed = true;
      memo.forget(key, stamp);  // nothing was shown: the next read must print it
      continue;
    }
    if (lines->totalUnknown) {
      out += "... (stopped before line " + number(lines->cutBefore) +
             ": not a regular file, so the total is unknown; read on with -offset " + number(lines->cutBefore) + ")\n";
      memo.forget(key, stamp);
    } else if (lines->cutBefore) {
      out += "... (output cut at " + boundText(bound) + " before line " + number(lines->cutBefore) + " of " +
             number(lines->count) + " lines total; read on with -offset " + number(lines->cutBefore) + ")\n";
      full = true;
      memo.forget(key, stamp);
    } else if (t.last < lines->count) {
      out += "... (" + number(lines->count) + " lines total)\n";
    }
  }
  return {std::move(out), failed ? 1 : 0};
}

}  // namespace qel
