#include "reconfig_cli/failed_ids_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvane::reconfigcli {
namespace {

Error cannotWrite(const std::string& path, int error) {
  return Error::local("cannot write " + path + ": " + std::strerror(error));
}

}  // namespace

Result<std::unique_ptr<FailedIdsFile>> FailedIdsFile::create(const std::string& path) {
  static std::atomic<unsigned> created{0};
  // Beside the file, so that the rename stays within one file system; named
  // by process and count so that two runs writing the same list do not mix.
  const std::string temporaryPath =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(created.fetch_add(1));
  // 0666 as any new file: the umask decides, as it would for the file itself.
  const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return cannotWrite(path, errno);
  std::FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporaryPath.c_str());
    return cannotWrite(path, error);
  }
  return std::unique_ptr<FailedIdsFile>(new FailedIdsFile(path, temporaryPath, file));
}

FailedIdsFile::FailedIdsFile(std::string path, std::string temporaryPath, std::FILE* file)
    : path_(std::move(path)), temporaryPath_(std::move(temporaryPath)), file_(file) {}

FailedIdsFile::~FailedIdsFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!committed_) ::unlink(temporaryPath_.c_str());
}

void FailedIdsFile::add(const std::string& id) {
  if (writeError_) return;
  if (std::fwrite(id.data(), 1, id.size(), file_) != id.size() || std::fputc('\n', file_) == EOF) writeError_ = errno;
}

Status FailedIdsFile::commit() {
  if (file_ == nullptr) return cannotWrite(path_, EBADF);  // committed already
  if (!writeError_ && std::fflush(file_) != 0) writeError_ = errno;
  // The list must be on disk before it replaces the old one, or a crash could
  // leave an empty file in its place.
  if (!writeError_ && ::fsync(::fileno(file_)) != 0) writeError_ = errno;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (!writeError_ && closed != 0) writeError_ = errno;
  if (writeError_) return cannotWrite(path_, *writeError_);
  if (::rename(temporaryPath_.c_str(), path_.c_str()) != 0) return cannotWrite(path_, errno);
  committed_ = true;
  return Status::success();
}

}  // namespace corvane::reconfigcli
