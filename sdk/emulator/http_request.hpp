#pragma once
// What the HTTP server makes of a request beyond what its parser does: the
// path decoded from the target, the transfer codings it understands, folded
// field lines, and the bytes the parser holds back until a line ends (a
// chunk-size line with its extensions, the trailer section), so that these
// count against a limit while they arrive instead of once the line ends.

#include <cstddef>
#include <string>
#include <string_view>

#include "emulator/http_exchange.hpp"

namespace tolvane::emulator::http {

// The target's path with its %XX escapes decoded; a malformed escape stays as it is.
[[nodiscard]] std::string DecodePath(std::string_view target);

// The lines of a head or a trailer section, up to the empty line that ends it.
class LineBlock {
 public:
  // Looks at bytes up to the end of the block; returns how many it took.
  std::size_t Feed(std::string_view bytes);
  [[nodiscard]] std::size_t Bytes() const { return bytes_; }
  // A line began with SP or HTAB: an obsolete line folding.
  [[nodiscard]] bool Folded() const { return folded_; }

 private:
  std::size_t bytes_ = 0;
  std::size_t lineBytes_ = 0;  // of the current line, CR left out
  bool folded_ = false;
  bool ended_ = false;
};

// What a chunked body's parser holds back between two chunks' data: the
// next chunk-size line, and after a last chunk's line the trailer section.
// Made anew each time the parser takes bytes, as it then holds back a new line.
class HeldChunkLine {
 public:
  // afterData: a chunk's data came before, and its CRLF starts the bytes held back.
  explicit HeldChunkLine(bool afterData = false) : skip_(afterData ? 2 : 0) {}
  // Looks at the bytes held back beyond those it has seen.
  void Feed(std::string_view heldBack);
  // Bytes of the line besides its size: the extensions, and digits beyond
  // the 16 that a 64-bit size needs.
  [[nodiscard]] std::size_t Extension() const { return other_ + (digits_ > 16 ? digits_ - 16 : 0); }
  [[nodiscard]] const LineBlock& Trailer() const { return trailer_; }

 private:
  std::size_t skip_;
  std::size_t seen_ = 0;
  std::size_t digits_ = 0;
  std::size_t other_ = 0;
  bool cr_ = false;  // the last byte was a CR that may end the line
  bool lineDone_ = false;
  LineBlock trailer_;
};

// The status for a request's Transfer-Encoding fields: 0 for none or just
// chunked, 400 when chunked is not the last coding or comes twice (the
// body's end is then unknown), 501 for any other coding.
[[nodiscard]] int TransferCodingRefusal(const Fields& header);

}  // namespace tolvane::emulator::http
