// The bodies a response can carry (a buffered one, and one that breaks off
// with the error of the transfer that cut it), ReadAll, and header look-up.

#include "internal/http/body.hpp"

#include <algorithm>
#include <cstring>

#include "internal/ascii.hpp"

namespace tolvane::internal::http {

Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  if (closed_) return Unexpected(NewError("read on closed body"));
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t> CutOffBody::Read(char* buf, std::size_t n) {
  if (closed_) return Unexpected(NewError("read on closed body"));
  if (pos_ == data_.size()) return Unexpected(err_);
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string StringBody::TakeRest() {
  std::string rest = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
  data_.clear();
  pos_ = 0;
  return rest;
}

ReadResult ReadAll(Body& body) {
  ReadResult out;
  if (auto* s = dynamic_cast<StringBody*>(&body); s != nullptr && !s->closed()) {
    out.data = s->TakeRest();
    return out;
  }
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buf, *n);
  }
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  const std::string_view text = text_;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);  // there is one: every line ends in it
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equalFoldASCII(trimHeaderSpace(line.substr(0, colon)), name)) return trimHeaderSpace(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::string Response::GetHeader(std::string_view name) const { return std::string(Header.Find(name).value_or("")); }

}  // namespace tolvane::internal::http
