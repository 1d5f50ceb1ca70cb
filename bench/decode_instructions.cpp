// P8: instructions per decoded record, counted by callgrind, against
// simdjson's raw parse of the same bytes. Run under callgrind with
// collection off at the start; only the one measured call is collected:
//
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=F
//       decode_instructions --mode=decode|raw [--records=10000]
//
// The collected instruction count (the "totals:" line of F) divided by the
// number of records is the figure; scripts/bench runs both modes. Each mode
// runs once unmeasured first, so that both are counted warm (a parser with
// its buffers, a heap that has seen the sizes before).

#include <simdjson.h>

#include "bench_records.hpp"
#include "internal/decode.hpp"
#include "internal/http/body.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TOLVANE_HAVE_CALLGRIND 1
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace http = tolvane::internal::http;
namespace json = tolvane::internal::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "decode_instructions: %s\n", what.c_str());
  std::exit(1);
}

void toggleCollect() {
#ifdef TOLVANE_HAVE_CALLGRIND
  CALLGRIND_TOGGLE_COLLECT;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using tolvane::bench::TakeFlag;
  const int records = std::atoi(TakeFlag(argc, argv, "records", "10000").c_str());
  const std::string mode = TakeFlag(argc, argv, "mode", "");
  // The stream form is not a figure; it is there for profiling the decoder.
  const std::string form = TakeFlag(argc, argv, "form", "array");
  if (argc > 1 || records <= 0 || (mode != "decode" && mode != "raw") || (form != "array" && form != "stream")) {
    die("usage: decode_instructions --mode=decode|raw [--records=N] [--form=array|stream]");
  }
#ifdef TOLVANE_HAVE_CALLGRIND
  if (RUNNING_ON_VALGRIND == 0) std::fprintf(stderr, "decode_instructions: not under valgrind, nothing is counted\n");
#else
  die("built without valgrind/callgrind.h: install valgrind and rebuild");
#endif

  const std::string body =
      tolvane::bench::MakeBody(records, form == "array" ? tolvane::bench::Form::Array : tolvane::bench::Form::Stream);
  if (mode == "decode") {
    for (int pass = 0; pass < 2; ++pass) {
      http::Response resp = tolvane::bench::MakeReply(body);
      if (pass == 1) toggleCollect();
      auto decoded = tolvane::internal::parseStreamingResponse<tolvane::AppInstance>(resp);
      if (pass == 1) toggleCollect();
      if (!decoded) die(decoded.error().Message());
      if (decoded->size() != static_cast<std::size_t>(records)) die("wrong record count");
    }
  } else {
    const simdjson::padded_string padded(body);
    simdjson::dom::parser parser;
#ifdef SIMDJSON_THREADS_ENABLED
    parser.threaded = false;
#endif
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) toggleCollect();
      simdjson::error_code rc = simdjson::SUCCESS;
      if (form == "array") {
        simdjson::dom::element doc;
        rc = parser.parse(padded).get(doc);
      } else {
        simdjson::dom::document_stream docs;
        rc = parser.parse_many(padded).get(docs);
        for (auto doc : docs) {
          if (rc == simdjson::SUCCESS) rc = doc.error();
        }
      }
      if (pass == 1) toggleCollect();
      if (rc != simdjson::SUCCESS) die(simdjson::error_message(rc));
    }
  }
  std::fprintf(stderr, "decode_instructions: %s, %d records, %s form, %zu bytes, simdjson implementation %s\n",
               mode.c_str(), records, form.c_str(), body.size(), simdjson::get_active_implementation()->name().c_str());
  return 0;
}
