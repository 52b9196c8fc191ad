/*
 * Supplies a regular file as a request body, holding one descriptor from creation to destruction.
 * The length is fixed when the file is opened, and the read position lives in offset_ alone, so a
 * rewind touches no file state.
 */
#include "dav/DAVRequestBody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Format.h"

std::shared_ptr<KVX_DAVFileBodySource> KVX_DAVFileBodySource::sourceWithPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Checking the open descriptor, not the path, ties type and length to the very file that will
    // be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<KVX_DAVFileBodySource> source(new KVX_DAVFileBodySource());
    source->path_ = path;
    source->fd_ = fd;
    source->length_ = static_cast<int64_t>(st.st_size);
    return source;
}

KVX_DAVFileBodySource::~KVX_DAVFileBodySource() {
    if (fd_ >= 0) ::close(fd_);
}

bool KVX_DAVFileBodySource::rewind() {
    offset_ = 0;
    return true;
}

ssize_t KVX_DAVFileBodySource::read(uint8_t* buffer, size_t length) {
    // offset_ never passes length_, so the difference cannot go negative, and bytes appended later
    // are not sent.
    size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), length_ - offset_));
    if (wanted == 0) return 0;
    ssize_t n;
    do n = ::pread(fd_, buffer, wanted, offset_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;  // an error, or the file is shorter than it was: never send less than announced
    offset_ += n;
    return n;
}

std::string KVX_DAVFileBodySource::description() const {
    return KVX_format("<%@ %p: %@, %@ bytes>", className(), this, path_, length_);
}
