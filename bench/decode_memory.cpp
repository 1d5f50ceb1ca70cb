// P3: the memory that decoding the array-form reply takes beyond the body.
//
//   decode_memory [--records=100000] [--form=array|stream]
//
// Run as a process of its own, so that nothing else has raised its peak. It
// builds the reply, makes the peak resident set equal to the current one
// (writing 5 to /proc/self/clear_refs), decodes, and reads the peak (VmHWM):
// the extra memory is the peak minus the resident set before decoding, which
// holds the body. The baseline is the records' own size: the heap the decoded
// records hold, measured as what freeing them gives back (mallinfo2), so
// that a cache the decoder keeps does not count as records. Prints
//   figure P3 ours=<MiB> baseline=<MiB> unit=MiB

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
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
  malloc_trim(0);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) die("cannot reset the peak resident set through /proc/self/clear_refs");
  }
  const double before = statusBytes("VmRSS");
  if (statusBytes("VmHWM") > before + 1 * kMiB) die("the peak resident set did not reset");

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
