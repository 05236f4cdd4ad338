// When a cut transfer may go on from where its file ends. Only
// OS-independent code.
//
// A body that ends early (the connection reset, fewer bytes than announced,
// too slow) is asked for again from the first byte the file lacks:
//   Range: bytes=N-
//   If-Range: <validator of the response the file began with>
// The server sends the rest only while it still holds the same content;
// otherwise it sends the whole of it (200), and the file starts again.
//   - The validator is the first response's ETag when it is strong; a weak
//     one (W/"...") may stand for other bytes and is never used. Without a
//     strong ETag its Last-Modified stands in; without either the transfer
//     cannot be taken up and starts again. A value with a control character
//     in it is no validator: it is never sent back.
//   - A body that arrived gzip-encoded is never taken up: the file holds the
//     decoded bytes, and a range counts encoded ones.
//   - Only a 206 that is not gzip-encoded and whose Content-Range starts at
//     exactly N and runs to the end of the content (and, when the first
//     response gave one, to its length) continues the file. Anything else
//     starts it again from zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmoradin::resume {

// "If-Range: VALUE": the strong ETag, else Last-Modified, else "" (the
// transfer cannot be taken up).
std::string IfRangeValidator(std::string_view etag, std::string_view lastModified);

// A Content-Range header of a 206: "bytes FIRST-LAST/COMPLETE", COMPLETE
// being "*" when the server does not know it (-1).
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  int64_t complete = -1;
};
std::optional<ContentRange> ParseContentRange(std::string_view header);

// What a response to "Range: bytes=`offset`-" says about the file.
struct Answer {
  int status = 0;
  bool gzip = false;
  std::string_view contentRange;
  // The length of the whole content as the first response announced it, -1
  // when it did not.
  int64_t announced = -1;
};
// True when the response's body is the rest of the content from `offset`;
// false when the file must start again from zero.
bool Continues(const Answer& answer, uint64_t offset);

}  // namespace pelmoradin::resume
