// P3: the memory that decoding the array-form reply takes beyond the body;
// and the memory that a hostile reply of a given size takes at most.
//
//   decode_memory [--records=100000] [--form=array|stream]
//   decode_memory --shape=SHAPE [--bytes=16000000] [--max-records=4194304]
//
// Run as a process of its own, so that nothing else has raised its peak. It
// builds the reply, makes the peak resident set equal to the current one
// (writing 5 to /proc/self/clear_refs), decodes, and reads the peak (VmHWM):
// the extra memory is the peak minus the resident set before decoding, which
// holds the body. The baseline is the records' own size: the heap the decoded
// records hold, measured as what freeing them gives back (mallinfo2), so
// that a cache the decoder keeps does not count as records. Prints
//   figure P3 ours=<MiB> baseline=<MiB> unit=MiB
//
// With --shape, the reply is one that takes the most memory a byte: a
// listing of empty records (each as small as a record can be written) or of
// records nested in one App, about --bytes long, decoded as its operation
// decodes it within --max-records (0: no limit; the default is HTTPClient's).
// Prints the peak above the body, and that per byte of body, on a line
//   shape <shape> bytes=<n> records=<decoded> peak=<bytes> per_byte=<ratio>
// (records=0 when the budget refused the reply). The shapes:
//   apps-array apps-stream instances-array instances-stream cloudlets-stream
//   app-rules (one App whose list holds the records), apps-markers (data
//   messages with the three marker words), app-unknown (one App with an
//   unknown key whose value is all structure: the parser's share), blanks
//   (six records, then blanks up to the size).

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "bench_records.hpp"
#include "internal/decode.hpp"
#include "internal/http/body.hpp"

namespace {

namespace http = tolvane::internal::http;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "decode_memory: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  }
  die("no " + field + " in /proc/self/status");
}

double heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

constexpr double kMiB = 1024.0 * 1024.0;

// Makes the peak resident set equal to the current one; gives the current one.
double resetPeak() {
  malloc_trim(0);  // give back what building the body left free
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) die("cannot reset the peak resident set through /proc/self/clear_refs");
  }
  const double before = statusBytes("VmRSS");
  if (statusBytes("VmHWM") > before + 1 * kMiB) die("the peak resident set did not reset");
  return before;
}

// A body of about `bytes` bytes: open, then item repeated (sep between two), then close.
std::string repeated(std::size_t bytes, std::string_view open, std::string_view item, std::string_view sep,
                     std::string_view close) {
  std::string body(open);
  const std::size_t n = (bytes - open.size() - close.size()) / (item.size() + sep.size());
  body.reserve(bytes + tolvane::internal::json::kPadding);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) body.append(sep);
    body.append(item);
  }
  body.append(close);
  return body;
}

// The records of a hostile reply of about `bytes` bytes decoded within
// maxRecords, and the peak above the body while decoding.
int hostile(const std::string& shape, std::size_t bytes, std::size_t maxRecords) {
  namespace internal = tolvane::internal;
  std::string body;
  if (shape == "apps-array" || shape == "instances-array") {
    body = repeated(bytes, "[", "{}", ",", "]");
  } else if (shape == "apps-stream" || shape == "instances-stream" || shape == "cloudlets-stream") {
    body = repeated(bytes, "", "{}", "", "");
  } else if (shape == "apps-markers") {
    body = repeated(bytes, "", R"({"data":{"message":"CreateErrorUpdateErrorDeleteError"}})", "", "");
  } else if (shape == "app-unknown") {
    body = repeated(bytes, R"([{"x":[)", "{}", ",", "]}]");
  } else if (shape == "app-rules") {
    body = repeated(bytes, R"([{"required_outbound_connections":[)", "{}", ",", "]}]");
  } else if (shape == "blanks") {
    body = repeated(bytes, "[{},{},{},{},{},{}]", " ", "", "");
  } else {
    die("unknown shape " + shape);
  }
  const std::size_t size = body.size();
  http::Response resp;
  resp.StatusCode = 200;
  resp.body = std::make_unique<http::StringBody>(std::move(body));

  const double before = resetPeak();
  std::size_t records = 0;
  std::string failure;
  if (shape.rfind("instances", 0) == 0) {
    auto got = internal::parseStreamingResponse<tolvane::AppInstance>(resp, maxRecords);
    if (got) records = got->size();
    else failure = got.error().Message();
  } else if (shape.rfind("cloudlets", 0) == 0) {
    auto got = internal::parseCloudletEnvelopes(resp, maxRecords);
    if (got) records = got->size();
    else failure = got.error().Message();
  } else {
    auto got = internal::parseStreamingResponse<tolvane::App>(resp, maxRecords);
    if (got) records = shape == "app-rules" ? got->front().RequiredOutboundConnections->size() : got->size();
    else failure = got.error().Message();
  }
  const double peak = statusBytes("VmHWM") - before;
  if (!failure.empty()) std::fprintf(stderr, "decode_memory: %s: %.200s\n", shape.c_str(), failure.c_str());
  std::printf("shape %s bytes=%zu records=%zu peak=%.0f per_byte=%.1f\n", shape.c_str(), size, records, peak,
              peak / static_cast<double>(size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
  const std::string shape = TakeFlag(argc, argv, "shape", "");
  if (!shape.empty()) {
    const auto bytes = std::strtoull(TakeFlag(argc, argv, "bytes", "16000000").c_str(), nullptr, 10);
    const auto max = std::strtoull(
        TakeFlag(argc, argv, "max-records", std::to_string(tolvane::HTTPClient{}.MaxRecordsPerResponse)).c_str(),
        nullptr, 10);
    if (argc > 1 || bytes < 64) die("usage: decode_memory --shape=SHAPE [--bytes=N] [--max-records=N]");
    return hostile(shape, bytes, max);
  }
  const int records = std::atoi(TakeFlag(argc, argv, "records", "100000").c_str());
  const std::string form = TakeFlag(argc, argv, "form", "array");
  if (argc > 1 || records <= 0 || (form != "array" && form != "stream")) {
    die("usage: decode_memory [--records=N] [--form=array|stream]");
  }

  http::Response resp;
  resp.StatusCode = 200;
  std::string body =
      tolvane::bench::MakeBody(records, form == "array" ? tolvane::bench::Form::Array : tolvane::bench::Form::Stream);
  const double bodyMiB = static_cast<double>(body.size()) / kMiB;
  resp.body = std::make_unique<http::StringBody>(std::move(body));

  // Give back what building the body left free, then start the peak here.
  const double before = resetPeak();

  auto decoded = tolvane::internal::parseStreamingResponse<tolvane::AppInstance>(resp);
  const double peak = statusBytes("VmHWM");
  if (!decoded) die(decoded.error().Message());
  if (decoded->size() != static_cast<std::size_t>(records)) die("wrong record count");

  resp = http::Response();  // the body goes; the records stay
  const double withRecords = heapInUse();
  decoded = {};
  const double recordsBytes = withRecords - heapInUse();

  const double extra = (peak - before) / kMiB;
  std::fprintf(stderr,
               "P3: %d records, %s form, body %.1f MiB: resident %.1f MiB before decoding, peak %.1f MiB "
               "(+%.1f MiB); the records hold %.1f MiB of heap\n",
               records, form.c_str(), bodyMiB, before / kMiB, peak / kMiB, extra, recordsBytes / kMiB);
  std::printf("figure P3 ours=%.1f baseline=%.1f unit=MiB\n", extra, recordsBytes / kMiB);
  return 0;
}
