// A read-only stream over part of a file, read with pread so that range
// answers never send bytes beyond their end.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/gtk_internal.hpp"

namespace {

// GObject instance: parent must stay the first member so the casts between it and GInputStream
// work. fd is owned by the stream, offset is the next file position to read, and remaining is the
// number of bytes still allowed.
struct BoundedFileStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t remaining;
};

struct BoundedFileStreamClass {
  GInputStreamClass parent_class;
};

// Generates bounded_file_stream_get_type and bounded_file_stream_parent_class, which the
// constructor and finalize use.
G_DEFINE_TYPE(BoundedFileStream, bounded_file_stream, G_TYPE_INPUT_STREAM)

gssize bounded_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<BoundedFileStream*>(stream);
  // Once remaining reaches 0 every read returns 0, which GIO takes as end of stream.
  if (self->remaining == 0 || count == 0) return 0;
  // The window is never overrun: with 100 bytes remaining, a 4096-byte request reads only 100.
  if (count > self->remaining) count = static_cast<gsize>(self->remaining);
  ssize_t n;
  do {
    // pread takes the offset explicitly and leaves the descriptor's own position alone, so the
    // stream keeps its position in offset.
    n = pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), std::strerror(code));
    return -1;
  }
  // Without this, a file cut short would return 0 with remaining still above 0.
  if (n == 0) self->remaining = 0;  // the file shrank: end early rather than spin
  self->offset += static_cast<std::uint64_t>(n);
  self->remaining -= static_cast<std::uint64_t>(n);
  return n;
}

gboolean bounded_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BoundedFileStream*>(stream);
  if (self->fd >= 0) close(self->fd);
  // Marked closed so finalize does not close the descriptor a second time.
  self->fd = -1;
  return TRUE;
}

void bounded_finalize(GObject* object) {
  auto* self = reinterpret_cast<BoundedFileStream*>(object);
  // Covers streams dropped without being closed.
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(bounded_file_stream_parent_class)->finalize(object);
}

void bounded_file_stream_class_init(BoundedFileStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_close;
}

void bounded_file_stream_init(BoundedFileStream* self) {
  // A stream that was never given a descriptor closes nothing.
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

}  // namespace

namespace framework {

// Takes ownership of fd. A length of 0 gives an empty stream, and an offset past the end of the
// file ends the stream at its first read.
GInputStream* bounded_file_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<BoundedFileStream*>(g_object_new(bounded_file_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace framework
