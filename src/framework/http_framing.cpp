#include "framework/http_framing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/ascii.hpp"
#include "framework/http_head.hpp"

namespace framework {
namespace {

Frame whole(std::size_t size, std::size_t head_size, bool too_long = false, bool unknown = false) {
  return Frame{Frame::Kind::whole, size, head_size, too_long, unknown};
}

Frame refused(int status) {
  Frame frame{Frame::Kind::refuse};
  frame.refusal = status;
  return frame;
}

// Where the head ends (past its empty line), or 0 while it is not whole.
// Its lines end in CRLF: a NUL, a CR not before an LF, or an LF not after
// a CR (a bare LF line end) makes the head unreadable wherever it stands,
// since the checks compare its lines exactly.
struct HeadEnd {
  std::size_t size = 0;
  bool unreadable = false;
};
HeadEnd find_head_end(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\0' || (c == '\r' && i + 1 < data.size() && data[i + 1] != '\n') || (c == '\n' && (i == 0 || data[i - 1] != '\r')))
      return {0, true};
    if (c == '\n' && i >= 3 && data[i - 2] == '\n') return {i + 1, false};
  }
  return {};
}

// A chunked body after the head: whole when its last chunk and trailer
// are in; a body past the limit ends the request at once.
Frame frame_chunked(std::string_view data, std::size_t head, std::size_t max_head, std::size_t max_body) {
  constexpr std::size_t longest_line = 1024;
  std::size_t pos = head, total = 0;
  for (;;) {
    auto end = data.find("\r\n", pos);
    if (end == std::string_view::npos)
      return data.size() - pos > longest_line ? whole(data.size(), head, false, true) : Frame{Frame::Kind::more};
    auto size_text = trim_blanks(data.substr(pos, end - pos).substr(0, data.substr(pos, end - pos).find(';')));
    std::uint64_t size = 0;
    auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || parsed.ec != std::errc() || parsed.ptr != size_text.data() + size_text.size())
      return whole(data.size(), head, false, true);
    pos = end + 2;
    if (size == 0) {  // the trailer, up to an empty line
      std::size_t trailer = pos;
      for (;;) {
        auto line_end = data.find("\r\n", pos);
        if (line_end == std::string_view::npos)
          return data.size() - pos > max_head ? whole(data.size(), head, false, true) : Frame{Frame::Kind::more};
        if (line_end == pos) {
          auto frame = whole(pos + 2, head);
          frame.trailer = pos - trailer;
          return frame;
        }
        pos = line_end + 2;
      }
    }
    if (size > max_body || total + size > max_body) return whole(head, head, true);
    total += size;
    if (data.size() < pos + size + 2) return Frame{Frame::Kind::more};
    if (data.substr(pos + size, 2) != "\r\n") return whole(data.size(), head, false, true);
    pos += size + 2;
  }
}

}  // namespace

Frame frame_request(std::string_view data, std::size_t max_head, std::size_t max_body) {
  auto end = find_head_end(data.substr(0, max_head));
  if (end.unreadable) return refused(400);
  if (end.size == 0) return data.size() >= max_head ? refused(431) : Frame{};
  std::size_t head = end.size;
  auto headers = RequestHeaders::parse(data.substr(0, head));
  // A head whose lines cannot be read exactly tells no body's length.
  if (headers.malformed()) return whole(head, head, false, true);
  auto expect = headers.first("expect");
  bool waits = expect && base::equal_ignoring_ascii_case(*expect, "100-continue") && data.substr(0, data.find("\r\n")).ends_with(" HTTP/1.1");
  if (auto encoding = headers.first("transfer-encoding")) {
    if (headers.count("transfer-encoding") == 1 && base::equal_ignoring_ascii_case(*encoding, "chunked")) {
      auto frame = frame_chunked(data, head, max_head, max_body);
      frame.continue_wanted = waits && frame.kind == Frame::Kind::more;
      return frame;
    }
    return whole(head, head, false, true);
  }
  auto length = headers.first("content-length");
  if (!length) return whole(head, head);
  std::uint64_t declared = 0;
  auto parsed = std::from_chars(length->data(), length->data() + length->size(), declared);
  bool digits = !length->empty() && std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (headers.count("content-length") > 1 || !digits) return whole(head, head, false, true);
  if (parsed.ec == std::errc::result_out_of_range || declared > max_body) return whole(head, head, true);
  if (data.size() < head + declared) {
    Frame frame{Frame::Kind::more};
    frame.continue_wanted = waits;
    return frame;
  }
  return whole(head + declared, head);
}

std::string refusal_answer(int status) {
  std::string_view reason = status == 431   ? "Request Header Fields Too Large"
                           : status == 413 ? "Content Too Large"
                           : status == 503 ? "Service Unavailable"
                                           : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace framework
