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

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace tolvane::internal::http
