/*
 * Appends log entries to period-stamped files, going on to a new one by time or size and deleting
 * old ones. Open and Write both derive the period from the clock through PeriodOf, then call
 * Switch, Link and RemoveOld in that order, since the last two read the name that Switch sets. The
 * open descriptor, its name, period, generation and size change together in Switch, and Write
 * compares the next entry against them. There is no locking here, so calls on one object must be
 * serialised by the sink.
 */
#include "logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <vector>

#include "base/local_time.h"
#include "base/sprintf.h"

namespace logger {
namespace {

constexpr int kPeriodDigits = 12;  // YYYYMMDDhhmm
constexpr int64_t kDefaultMaxAgeMinutes = 7 * 24 * 60;
// A guard against a directory full of suffixed files: the search for a free suffix stops here.
constexpr int64_t kMaxGeneration = 1000000;
// Longer periods and ages than a century are taken as a century; that keeps the arithmetic in range.
constexpr int64_t kCenturyMinutes = 100LL * 366 * 24 * 60;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 60 gives -1, not
// 0. Times before 1970 therefore still round down to their period's start.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The start of the period holding now, as YYYYMMDDhhmm of the local wall clock.
std::string PeriodOf(std::chrono::system_clock::time_point now, int64_t rotationMinutes) {
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  // Zero or a negative setting becomes one minute, which also keeps the divisor below from being
  // zero.
  const int64_t step = std::clamp<int64_t>(rotationMinutes, 1, kCenturyMinutes);
  // Periods are counted from local midnight of 1970-01-01, so a step of 1440 starts at local
  // midnight, not UTC midnight. With a step of 60, local 14:37 rounds down to 14:00.
  const int64_t localMinutes = FloorDiv(secs + local.tm_gmtoff, 60);
  // Formatting the shifted instant as UTC prints the local wall clock of the period start.
  const std::time_t start = static_cast<std::time_t>(FloorDiv(localMinutes, step) * step * 60);
  std::tm wall{};
  gmtime_r(&start, &wall);
  return base::WallClockText(base::TimeLayout::kFileStamp, wall);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file of ours is "<base>.<12 digits>" or "<base>.<12 digits>.<n>".
bool ParseOurs(std::string_view name, std::string_view base, std::string& period, int64_t& generation) {
  // The length test comes first, so that reading the character after the base stays in range. It
  // also rules out the link itself, whose name is the bare base.
  if (name.size() < base.size() + 1 + kPeriodDigits || name.substr(0, base.size()) != base || name[base.size()] != '.')
    return false;
  std::string_view rest = name.substr(base.size() + 1);
  if (!AllDigits(rest.substr(0, kPeriodDigits))) return false;
  period = std::string(rest.substr(0, kPeriodDigits));
  rest.remove_prefix(kPeriodDigits);
  generation = 0;
  if (rest.empty()) return true;
  // A dot and at most 18 digits, so the number built below fits in int64_t. A trailing dot with no
  // digits is refused.
  if (rest[0] != '.' || !AllDigits(rest.substr(1)) || rest.size() > 19) return false;
  for (char c : rest.substr(1)) generation = generation * 10 + (c - '0');
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotationOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
  const std::filesystem::path p(opts_.OutputFile);
  dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
  base_ = p.filename().string();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(RotationOptions opts) {
  // Only a positive MaxAge conflicts with a count; a negative one, meaning no age limit, passes.
  if (opts.MaxAge > 0 && opts.RotationCount > 0) return base::Error(kErrMaxAgeAndCount);
  std::unique_ptr<RotatingFile> f(new RotatingFile(std::move(opts)));
  if (f->base_.empty() || f->base_ == "." || f->base_ == "..")
    return base::Errorf("log file %q names a directory", f->opts_.OutputFile);
  std::error_code ec;
  std::filesystem::create_directories(f->dir_, ec);
  if (ec) return base::Errorf("mkdir %s: %s", f->dir_, ec.message());
  const auto now = f->opts_.clock();
  // Starting from generation 0 lets a restart within the same period continue the file it finds
  // there.
  if (auto err = f->Switch(PeriodOf(now, f->opts_.RotationTime), 0)) return err;
  if (auto err = f->Link()) return err;
  f->RemoveOld(now);
  return f;
}

base::Error RotatingFile::Write(std::string_view data) {
  const auto now = opts_.clock();
  const std::string period = PeriodOf(now, opts_.RotationTime);
  // A failed Switch leaves no descriptor, so the next entry tries again from generation 0.
  const bool newPeriod = fd_ < 0 || period != period_;
  // The size is tested before writing, so an entry is not split between files and the last one may
  // pass the limit. With a limit of 1000 and 990 bytes written, a 50-byte entry makes 1040 and the
  // next one opens a new generation.
  const bool full = !newPeriod && opts_.RotationSize > 0 && size_ >= opts_.RotationSize;
  if (newPeriod || full) {
    if (auto err = Switch(period, newPeriod ? 0 : generation_ + 1)) return err;
    Link();  // a missing link must not stop the logging
    RemoveOld(now);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write %s: %s", name_, ErrnoText(errno));
    }
    size_ += n;
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens the first file of the period from generation first on that is absent or still has room.
base::Error RotatingFile::Switch(const std::string& period, int64_t first) {
  // The old state is cleared before opening, so after a failure CurrentName is empty and no closed
  // descriptor is reused.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
  const std::string stem = opts_.OutputFile + "." + period;
  int64_t gen = first;
  std::string name;
  for (;; ++gen) {
    name = gen == 0 ? stem : stem + "." + std::to_string(gen);
    struct stat st {};
    // Without a size limit the first candidate is taken. With a limit of 1000, a full unsuffixed
    // file and a ".1" of 400 bytes, generation 1 is chosen.
    if (opts_.RotationSize <= 0 || gen >= kMaxGeneration || ::stat(name.c_str(), &st) != 0 ||
        st.st_size < opts_.RotationSize)
      break;
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open %s: %s", name, ErrnoText(errno));
  struct stat st {};
  // Appending may continue an existing file, so counting starts from its present size.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  period_ = period;
  generation_ = gen;
  name_ = std::move(name);
  return {};
}

// Points the link at the current file, replacing it in one step (a reader never finds it absent).
base::Error RotatingFile::Link() {
  const std::string tmp = opts_.OutputFile + "_symlink";
  // The target is a bare file name, resolved from the link's own directory, so the link also works
  // when OutputFile is a relative path.
  const std::string target = std::filesystem::path(name_).filename().string();
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::Errorf("symlink %s: %s", tmp, ErrnoText(errno));
  if (::rename(tmp.c_str(), opts_.OutputFile.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %s", opts_.OutputFile, ErrnoText(err));
  }
  return {};
}

void RotatingFile::RemoveOld(std::chrono::system_clock::time_point now) {
  struct Old {
    std::string period;
    int64_t generation;
    std::string path;
    int64_t mtime;  // seconds since the epoch
  };
  std::vector<Old> files;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    Old f;
    if (!ParseOurs(e->d_name, base_, f.period, f.generation)) continue;
    f.path = dir_ + "/" + e->d_name;
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // never follow a link
    f.mtime = st.st_mtim.tv_sec;
    files.push_back(std::move(f));
  }
  ::closedir(d);
  const std::string current = std::filesystem::path(name_).filename().string();
  auto isCurrent = [&](const Old& f) { return std::filesystem::path(f.path).filename().string() == current; };

  if (opts_.RotationCount > 0) {
    if (files.size() <= opts_.RotationCount) return;
    // Generations compare as numbers, so ".10" counts as newer than ".9", which a comparison of
    // names would reverse.
    std::sort(files.begin(), files.end(),
              [](const Old& a, const Old& b) { return std::tie(a.period, a.generation) < std::tie(b.period, b.generation); });
    // Keeps the oldest surplus entries in the list as those to delete: with 7 files and a count of
    // 5, the first 2. The early return above keeps this subtraction from wrapping.
    files.resize(files.size() - opts_.RotationCount);
    // The current file can be among the oldest by name when the clock has gone back, so it is
    // skipped explicitly.
    for (const auto& f : files)
      if (!isCurrent(f)) ::unlink(f.path.c_str());
    return;
  }
  int64_t maxAge = opts_.MaxAge;
  if (maxAge == 0) maxAge = kDefaultMaxAgeMinutes;
  if (maxAge < 0) return;  // no age limit asked for
  maxAge = std::min(maxAge, kCenturyMinutes);
  // Age runs from a file's last modification, not from the period in its name.
  const int64_t cutoff = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() - maxAge * 60;
  for (const auto& f : files)
    if (f.mtime < cutoff && !isCurrent(f)) ::unlink(f.path.c_str());
}

base::Result<std::shared_ptr<RotatingFileSinkMt>> NewRotatingFileSink(RotationOptions opts) {
  auto file = RotatingFile::Open(std::move(opts));
  if (!file.ok()) return file.error();
  return std::make_shared<RotatingFileSinkMt>(std::move(*file));
}

}  // namespace logger
