#pragma once
// The stream reader: records from concatenated JSON values (envelope
// streams), the leading run of objects parsed a batch at a time with
// simdjson's document stream, the rest one value at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/json/byte_scan.hpp"
#include "internal/json/padded_view.hpp"
#include "internal/json/read_document.hpp"
#include "internal/json/read_state.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/simdjson_faults.hpp"
#include "tolvane/v2/error.hpp"

namespace tolvane::internal::json {

// The fast front of a stream decoder. Decodes the values at the start of data
// that are objects into fresh Ts and calls fn(T&&), which returns an Error,
// parsing the text a batch of values at a time (simdjson's document stream)
// rather than value by value. It stops before the first value it cannot take:
// one that is not an object, is malformed or cut off, does not decode into T,
// or one before which the text holds anything but blanks. Returns the offset
// just past the last value it took (0 when it took none); the caller goes on
// from there its own way (ForEachValue and Unmarshal), so a failure is
// always described by the caller's path. A value it takes is one
// that Unmarshal and ForEachValue's check accept on their own, decoded as
// Unmarshal decodes it. fn's error ends the walk and is returned unchanged.
// fn may take a second argument, the offset in data where the value begins
// (for sizing a result by the bytes per value so far). Gives 0 (nothing
// taken) for unpadded text and for a T that is no record.
template <typename T, typename Fn>
[[nodiscard]] Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn);
// The same, decoding each value into what fresh() gives instead of T{} (a T
// whose pointer members lead into the caller's own storage, say: a member
// that points at a record is read into that record). A value that then does
// not decode is dropped with fn never called for it.
template <typename T, typename Fn, typename Fresh>
[[nodiscard]] Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn, Fresh&& fresh);
// The same within a budget of records: each value taken takes one, and so
// does each record of the lists in it. A value the budget cannot hold is not
// taken (nor fresh() called for it) and leaves the budget as it was before
// it, so the caller's own path meets the same limit.
template <typename T, typename Fn, typename Fresh>
[[nodiscard]] Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn, Fresh&& fresh,
                                                          RecordBudget& budget);

namespace detail {
inline namespace TOLVANE_JSON_KERNEL_NS {

// The bytes of text that the batched walk hands simdjson's document stream
// at a time. Small enough that a batch's text and structural index stay in
// the core's own cache while its values are decoded (simdjson's default of
// 1 MB is slower).
inline constexpr std::size_t kBatchBytes = 256 * 1024;

// The thread's parser for the batched walk, lent to one walk at a time: fn
// may walk a stream of its own, and finds no parser then (get() is null). A
// parser that grew past kBatchBytes for a large value is given back on return.
class StreamParserLease {
 public:
  StreamParserLease() noexcept;
  ~StreamParserLease();
  StreamParserLease(const StreamParserLease&) = delete;
  StreamParserLease& operator=(const StreamParserLease&) = delete;
  [[nodiscard]] od::parser* get() const noexcept { return parser_; }

 private:
  od::parser* parser_;
};

}  // namespace TOLVANE_JSON_KERNEL_NS
}  // namespace detail

template <typename T, typename Fn>
Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn) {
  return UnmarshalLeadingObjects<T>(data, std::forward<Fn>(fn), [] { return T{}; });
}

template <typename T, typename Fn, typename Fresh>
Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn, Fresh&& fresh) {
  RecordBudget unbounded;
  return UnmarshalLeadingObjects<T>(data, std::forward<Fn>(fn), std::forward<Fresh>(fresh), unbounded);
}

template <typename T, typename Fn, typename Fresh>
Result<std::size_t> UnmarshalLeadingObjects(PaddedView data, Fn&& fn, Fresh&& fresh, RecordBudget& budget) {
  using detail::error_code;
  if constexpr (!Record<T>) {
    (void)data;
    (void)fn;
    (void)fresh;
    (void)budget;
    return std::size_t{0};
  } else {
    if (!data.Padded()) return std::size_t{0};
    detail::StreamParserLease lease;
    if (lease.get() == nullptr) return std::size_t{0};
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const char* d = data.data();
    const std::size_t n = data.size();
    std::size_t next = 0;  // where the values not taken yet begin
    std::size_t from = 0;  // where the current document stream begins
    std::size_t batch = detail::kBatchBytes;
    detail::DecodeState st;
    st.budget = budget;
    // A value that does not decode is read again on its own, which reports
    // the error as Unmarshal does: lists need no counting here.
    st.countLists = false;
    for (;;) {
      std::size_t last = kNone;  // where the last value taken from this stream begins
      error_code stop = simdjson::SUCCESS;
      {
        detail::od::document_stream docs;
        if (lease.get()->iterate_many(d + from, n - from, batch).get(docs) != simdjson::SUCCESS) break;
        for (auto it = docs.begin(); it != docs.end(); ++it) {
          detail::od::document_reference doc;
          if ((stop = (*it).get(doc)) != simdjson::SUCCESS) break;
          const std::size_t start = detail::streamValueStart(d, n, from, it.current_index());
          // Only blanks before the first value (simdjson would step over a
          // byte order mark, say), and only objects: anything else the caller
          // describes. Between two objects the stream leaves nothing but
          // blanks, or it would have made a value of it.
          if ((last == kNone && start != detail::skipBlanks(d, n, from)) || start >= n || d[start] != '{') {
            stop = simdjson::INCORRECT_TYPE;
            break;
          }
          const RecordBudget before = st.budget;
          if (!st.budget.Take()) {
            st.budget = before;
            stop = simdjson::MEMALLOC;
            break;
          }
          T value = fresh();
          // Filled only on a failure, which ends the walk: one for all values.
          if ((stop = detail::readInto(doc, value, st, 0)) != simdjson::SUCCESS) {
            st.budget = before;
            break;
          }
          last = start;
          Error err;
          if constexpr (std::is_invocable_v<Fn&, T&&, std::size_t>) {
            err = fn(std::move(value), start);
          } else {
            err = fn(std::move(value));
          }
          if (err) {
            budget = st.budget;
            return Unexpected(std::move(err));
          }
        }
      }
      // The stream drops a value cut off by the end of the text without a
      // word, so where the taken ones end is found from the last of them.
      if (last != kNone) next = detail::valueEnd(d, n, last).end;
      if (stop != simdjson::CAPACITY) break;
      // A value larger than a batch: on from it, with a batch that holds it.
      const std::size_t start = detail::skipBlanks(d, n, next);
      const detail::ValueExtent extent = detail::valueEnd(d, n, start);
      if (extent.cut != simdjson::SUCCESS || extent.end - start < batch / 2) break;
      batch = 2 * (extent.end - start);
      from = start;
    }
    budget = st.budget;
    return next;
  }
}

}  // namespace tolvane::internal::json
