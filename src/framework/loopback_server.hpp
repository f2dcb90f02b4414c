// A loopback HTTP server that local programs cannot shut out by holding
// connections open. Any program on the machine can connect to 127.0.0.1,
// so a waiting connection costs no thread: one thread runs an epoll loop
// that reads every connection without blocking until a whole request
// (head, and a body of at most `max_body` bytes) is in, and only a whole
// request is handed to a worker. Each request has a deadline, an idle
// connection a short keep-alive, and when the connections are at their
// limit, or the descriptors run out while another waits, the oldest one
// that has not sent a whole request (a head without its body included),
// or that is closing with nothing of its answer left to go, is closed to
// make room; one whose request is being answered never is.
//
// The worker sends what the socket takes of its answer at once (of a file
// part, only what is already in memory); the loop sends the rest of the
// bytes in memory ahead of any reading, and hands a file part to a thread
// for files each time the socket takes more. A handler that looks at file
// systems (opens a file, learns its size) runs on such a thread too. As
// many run at once as there are workers, and work that waits past 50 ms
// gets a thread of its own: neither the loop nor a request's worker nor
// another answer waits on a file, so a file on a share that hangs holds
// only its own connection. A
// request no thread can be started for is answered 503, and a file part
// no thread can be started for ends its connection.
// Progress on an answer is the client taking bytes (the socket's unsent
// bytes shrinking), however seldom the kernel reports it writable; a
// client that takes nothing for `write_timeout` is closed. A connection
// that ends after an answer reads and drops the client's further input
// until the answer has left, so no reset throws it away. A stop closes
// waiting connections at once, gives answers in flight two seconds in
// all, then closes the rest and returns, without waiting for a file's read
// that has not returned: the thread in it ends on its own, and sends
// nothing more. Nor does anything wait for the last close of a file's
// descriptor, which on a share that has stopped answering waits as long
// as a read: it runs on a thread for files, never on the loop or a
// request's worker.
//
// A request that cannot be taken (a head too long or not readable exactly,
// framing that leaves no room for its body) is answered at once by the
// loop, and the connection closed. Answers leave with TCP_NODELAY, a file
// part by sendfile.
//
//   framework::serve(std::move(listener), stop.get(), [](const RawRequest& r) {
//     return answer_with(my_httplib_server, r);
//   });
//
// Sockets are close-on-exec. The handler runs on a worker (or a thread
// for files) and may block (the control deck waits for the page); it must
// not throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace framework {

struct LoopbackLimits {
  std::size_t max_connections = 2048;
  std::size_t max_head = 16 * 1024;
  std::size_t max_body = 256;  // a longer body is not read: the request is handed on marked too long
  std::chrono::milliseconds request_deadline{2000};  // from its first byte to the whole request
  std::chrono::milliseconds keep_alive{1000};        // for the first byte of the next request
  std::size_t keep_alive_requests = 5;               // requests on one connection (0 is taken as 1)
  std::chrono::milliseconds write_timeout{2000};     // without the client taking any bytes
  // Threads for requests, and as many for files at once; a file's wait past
  // 50 ms gets a thread of its own.
  std::size_t workers = 16;
  // The handler looks at file systems (opens files, learns their size): it
  // runs on a thread for files instead of a worker, and may then outlive
  // the server, so it must share what it touches.
  bool handler_reads_files = false;
};

// One whole request, as received.
struct RawRequest {
  std::string bytes;          // the head up to its empty line, then the body as framed
  std::size_t head_size = 0;  // the head's part of `bytes`
  bool body_too_long = false;  // the body passes `max_body`; it was not read
  bool framing_unknown = false;  // the body's length could not be told; none was read
  std::size_t trailer_size = 0;  // a chunked body's trailer fields, just before its last CRLF
  std::size_t left = 0;       // requests still allowed on the connection after this one
};

// A part of a file sent after the answer's bytes. The server's last
// reference to `fd` is dropped on a thread for files.
struct FilePart {
  std::shared_ptr<base::UniqueFd> fd;
  std::uint64_t offset = 0, length = 0;
};

struct RawAnswer {
  std::string bytes;  // status line, headers and body
  std::optional<FilePart> file;
  bool keep_alive = false;
};

using RawHandler = std::function<RawAnswer(const RawRequest&)>;

// Serves on `listener` (bound and listening) on the calling thread until
// `stop` becomes readable or its writer closes. Then it stops accepting,
// closes connections waiting for a request, and gives the answers in
// flight (requests being handled included) two seconds in all to be
// written before their connections close; it returns then, or once the
// handlers still running have returned. A file's read under way is not
// waited for.
base::Status serve(base::UniqueFd listener, int stop, RawHandler handler, LoopbackLimits limits = {});

// A listening TCP socket on 127.0.0.1 at a port the system picks,
// close-on-exec and non-blocking, and its port.
struct LoopbackListener {
  base::UniqueFd fd;
  std::uint16_t port = 0;
};
base::Result<LoopbackListener> listen_on_loopback();

}  // namespace framework
