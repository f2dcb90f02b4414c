// Case files moved in pieces of at most 4 MiB. A write begins (an upload
// with its temporary file in ".brevimark/tmp/"), takes chunks in order and
// finishes with one rename onto the target once the byte count matches;
// an abort or case_close drops it. A read answers one piece at an offset.
//
// A unique write holds the name it was given until the upload ends, so no
// other unique write is given it, and publishes without replacing: a file
// that took the name meanwhile is kept and the finish refused. A plain
// write replaces whatever lies at its target.
//
// Each chunk is written at the offset the upload has counted, and a
// finished file is cut to exactly that count, so the bytes of a failed
// chunk never survive into the file. Finishing walks the target's folders
// again from the case folder, so a folder swapped for a link after the
// begin cannot take the file out of the case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cases/case_state.hpp"
#include "framework/caller.hpp"
#include "framework/invocation.hpp"

namespace cases {

inline constexpr std::size_t chunk_limit = 4'194'304;

inline constexpr std::string_view upload_header = "x-upload";
inline constexpr std::string_view offset_header = "x-offset";

inline constexpr std::string_view reserved_case_file = "Reserved case file.";
inline constexpr std::string_view missing_upload = "Missing upload";
inline constexpr std::string_view missing_offset = "Missing offset";
inline constexpr std::string_view binary_required = "Binary data required";
inline constexpr std::string_view chunk_too_large = "Write chunk exceeds limit";
inline constexpr std::string_view unknown_upload = "Unknown upload";
inline constexpr std::string_view out_of_order = "Out-of-order write";
inline constexpr std::string_view incomplete_file = "Incomplete file";
inline constexpr std::string_view name_taken = "A file with this name appeared meanwhile and was kept.";

// The answer of case_begin_write: {"path", "upload"}.
struct BeginWrite {
  std::string path;    // case-relative path that will be written
  std::string upload;  // the upload id
};
void to_json(nlohmann::ordered_json& out, const BeginWrite& begun);

// case_begin_write: the case lock and the case index are refused in any
// spelling that reaches them (doubled separators, "." parts, any letter
// case, as on a case-insensitive volume). The target is resolved (missing
// folders made), with `unique` the first "stem (n).ext" from 2 on that is
// neither a file nor the target of another upload in progress; the
// temporary file is created new. The folders are made and flushed and the
// temporary created with no lock held; the upload is then recorded under
// the open-cases lock only if the case is still open under `token`, so
// case_close always sees it, else the begin answers case_closed and
// removes its temporary.
base::Result<BeginWrite> case_begin_write(const framework::Caller& caller, CaseState& state,
                                          const std::string& token, const std::string& path,
                                          bool unique);

// case_write_chunk: the request headers "x-upload" and "x-offset" are
// checked before the body, which must be raw bytes; the offset must equal
// the bytes counted so far. The uploads lock is held only to find the
// upload; the write runs under the upload's own lock, so a case_close
// meanwhile ends the upload without waiting for the disk.
base::Status case_write_chunk(const framework::Caller& caller, CaseState& state, const framework::Headers& headers,
                              const framework::Payload& payload);

// case_finish_write: the case-relative path of the finished file. The
// upload is gone after any call that found it; a failure removes the
// temporary file and leaves the target untouched; a unique write whose
// name a file took meanwhile is refused with name_taken. The file is cut
// and flushed under the upload's own lock (after a chunk on its way), the
// open-cases lock is held only while the case is found.
base::Result<std::string> case_finish_write(const framework::Caller& caller, CaseState& state,
                                            const std::string& upload, std::uint64_t size);

// case_abort_write: drops the upload and its temporary; an unknown id is
// no error.
base::Status case_abort_write(const framework::Caller& caller, CaseState& state,
                              const std::string& upload);

// case_read_chunk: at most chunk_limit bytes from `offset`; none at or
// past the end; an offset past what a file offset can hold is an I/O
// error. Any file of the case folders can be read. The open-cases lock is
// held only while the case is found, not for the read. The bytes come in
// a sealed memfd, read straight from the file.
base::Result<framework::Bytes> case_read_chunk(const framework::Caller& caller, CaseState& state,
                                               const std::string& token, const std::string& path,
                                               std::uint64_t offset);

// Test seam: when set, each chunk write asks it how many bytes of a chunk
// of `length` reach the file before the write fails with an I/O error;
// nothing lets the write go through.
using ChunkWriteFault = std::optional<std::size_t> (*)(std::size_t length);
void set_chunk_write_fault_for_testing(ChunkWriteFault fault);

// Test seam: when set, a unique write calls it with each name it is about
// to hold.
using NameHoldHook = void (*)(const std::string& name);
void set_name_hold_hook_for_testing(NameHoldHook hook);

}  // namespace cases
