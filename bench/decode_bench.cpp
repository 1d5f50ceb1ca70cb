// P1, P2: decoding a large ShowAppInstances reply into records, in both body
// forms, against simdjson's own parse of the same bytes in the same run.
//
//   decode_bench [--records=100000] [--min-time=2] [--benchmark_filter=...]
//
// P1 is the array form against simdjson's DOM parse; P2 the envelope stream
// against parse_many on one thread (the decoder runs on one). The other
// simdjson stream readers are shown for orientation, and so is the cloudlet
// decoder against ParseJSONLines with one Unmarshal per value (the path it
// does not take). After the Google Benchmark table come the lines
//   figure P1 ours=<ms> baseline=<ms> unit=ms
//   figure P2 ...

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_records.hpp"
#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/http/transport.hpp"
#include "internal/json/read_document.hpp"
#include "internal/types_json.hpp"

namespace {

using tolvane::AppInstance;
namespace http = tolvane::internal::http;
namespace json = tolvane::internal::json;
using tolvane::bench::Form;

int records = 100'000;

struct Bodies {
  std::string array;
  std::string stream;
};

const Bodies& GetBodies() {
  static const Bodies bodies{tolvane::bench::MakeBody(records, Form::Array),
                             tolvane::bench::MakeBody(records, Form::Stream)};
  return bodies;
}

void Decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    state.PauseTiming();  // the copy stands for the transport's buffer, not for decoding
    http::Response resp = tolvane::bench::MakeReply(body);
    state.ResumeTiming();
    auto decoded = tolvane::internal::parseStreamingResponse<AppInstance>(resp);
    if (!decoded || decoded->size() != static_cast<std::size_t>(records)) {
      state.SkipWithError(decoded ? "wrong record count" : decoded.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->data());
    state.PauseTiming();
    decoded = {};  // freeing is not decoding either
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeArray(benchmark::State& state) { Decode(state, GetBodies().array); }
void BM_DecodeStream(benchmark::State& state) { Decode(state, GetBodies().stream); }

void BM_SimdjsonDomArray(benchmark::State& state) {
  const simdjson::padded_string padded(GetBodies().array);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(padded.size()));
}

// simdjson built with threads (as packaged here) finds the structure of the
// next batch on a second thread; range(0) == 0 turns that off, for a baseline
// that runs on one core as the decoder does.
void BM_SimdjsonParseManyStream(benchmark::State& state) {
  const simdjson::padded_string padded(GetBodies().stream);
  simdjson::dom::parser parser;
#ifdef SIMDJSON_THREADS_ENABLED
  parser.threaded = state.range(0) != 0;
#endif
  for (auto _ : state) {
    simdjson::dom::document_stream docs;
    if (parser.parse_many(padded).get(docs) != simdjson::SUCCESS) {
      state.SkipWithError("parse_many failed");
      break;
    }
    std::size_t n = 0;
    for (auto doc : docs) {
      if (doc.error() != simdjson::SUCCESS) {
        state.SkipWithError("document failed");
        break;
      }
      ++n;
    }
    if (n != static_cast<std::size_t>(records)) {
      state.SkipWithError("wrong document count");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(padded.size()));
}

// The on-demand stream only indexes the documents unless they are visited;
// walking each document's structure is the least a reader does.
void BM_SimdjsonIterateManyStream(benchmark::State& state) {
  const simdjson::padded_string padded(GetBodies().stream);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::ondemand::document_stream docs;
    if (parser.iterate_many(padded).get(docs) != simdjson::SUCCESS) {
      state.SkipWithError("iterate_many failed");
      break;
    }
    std::size_t n = 0;
    bool failed = false;
    for (auto doc : docs) {
      simdjson::ondemand::document_reference ref;
      std::string_view raw;
      // raw_json walks the value's structure (not its strings and numbers).
      if (std::move(doc).get(ref) != simdjson::SUCCESS || ref.raw_json().get(raw) != simdjson::SUCCESS) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(raw);
      ++n;
    }
    if (failed || n != static_cast<std::size_t>(records)) {
      state.SkipWithError("iterate_many documents failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(padded.size()));
}

// A ShowCloudlets reply of `records` envelopes, one per line; made only when
// a cloudlet benchmark runs.
const std::string& CloudletStream() {
  static const std::string body = [] {
    std::string s;
    for (int i = 0; i < records; ++i) {
      s += fmt::format(
          R"({{"data":{{"key":{{"organization":"MarveskOP","name":"Munich-{:05d}"}},)"
          R"("location":{{"latitude":48.{},"longitude":11.{}}},"ip_support":"Dynamic","num_dynamic_ips":254,)"
          R"("state":"Ready","flavor":{{"name":"x1.small"}},"physical_name":"munich-{:05d}","region":"EU",)"
          R"("notify_srv_addr":"127.0.0.1:51001"}}}})"
          "\n",
          i, 1000 + i, 5000 + i, i);
    }
    return s;
  }();
  return body;
}

// The cloudlets of the reply through decode(resp), which gives their count or -1.
template <typename DecodeFn>
void DecodeCloudlets(benchmark::State& state, DecodeFn decode) {
  const std::string& body = CloudletStream();
  for (auto _ : state) {
    state.PauseTiming();
    http::Response resp = tolvane::bench::MakeReply(body);
    state.ResumeTiming();
    if (decode(resp) != records) {
      state.SkipWithError("the cloudlets did not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void BM_CloudletEnvelopes(benchmark::State& state) {
  DecodeCloudlets(state, [](http::Response& resp) {
    auto got = tolvane::internal::parseCloudletEnvelopes(resp);
    return got ? static_cast<int>(got->size()) : -1;
  });
}

// What the cloudlet decoder would be through ParseJSONLines: each value
// checked, then copied and decoded on its own.
void BM_CloudletJSONLines(benchmark::State& state) {
  DecodeCloudlets(state, [](http::Response& resp) {
    std::vector<tolvane::Cloudlet> cloudlets;
    const tolvane::Error err = http::ParseJSONLines(*resp.body, [&](std::string_view raw) -> tolvane::Error {
      tolvane::Response<tolvane::Cloudlet> envelope;
      if (auto e = json::Unmarshal(raw, envelope)) return e;
      cloudlets.push_back(std::move(envelope.Data));
      return {};
    });
    return err ? -1 : static_cast<int>(cloudlets.size());
  });
}

// Keeps the time per iteration of every run (each benchmark runs several
// times, interleaved with the others), for the figure lines.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        times_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)].push_back(
            run.real_accumulated_time / static_cast<double>(run.iterations));
      } else if (run.error_occurred) {
        std::fprintf(stderr, "decode_bench: %s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        failed_ = true;
      }
    }
    // The console shows each benchmark's median only.
    std::vector<Run> shown;
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  // Seconds per iteration, the median over the runs (a run slowed by other
  // load on the machine does not move it), or 0 when the benchmark did not run.
  double PerIteration(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
  }
  [[nodiscard]] bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
  std::map<std::string, std::vector<double>> times_;
};

// Prints the comparison, and the figure line for a figure (not for a baseline
// shown for orientation only); nothing when either side did not run.
void PrintFigure(const FigureReporter& r, const char* figure, const std::string& decode, const std::string& raw,
                 std::size_t bytes) {
  const double d = r.PerIteration(decode);
  const double b = r.PerIteration(raw);
  if (d == 0 || b == 0) return;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::fprintf(stderr, "%-5s %6.1f MB: decode %7.1f ms (%5.0f MB/s); %-38s %6.1f ms (%5.0f MB/s); ratio %.2fx\n",
               figure, mb, d * 1e3, mb / d, raw.c_str(), b * 1e3, mb / b, d / b);
  if (figure[0] == 'P') std::printf("figure %s ours=%.2f baseline=%.2f unit=ms\n", figure, d * 1e3, b * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  records = std::atoi(tolvane::bench::TakeFlag(argc, argv, "records", "100000").c_str());
  const double minTime = std::atof(tolvane::bench::TakeFlag(argc, argv, "min-time", "2").c_str());
  if (records <= 0 || minTime <= 0) {
    std::fprintf(stderr, "decode_bench: --records and --min-time must be positive\n");
    return 2;
  }
  // Each benchmark runs kRounds times in a random order among the others, so
  // that a change in the machine's load falls on both sides of a ratio.
  constexpr int kRounds = 5;
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int argCount = static_cast<int>(args.size());
  benchmark::Initialize(&argCount, args.data());
  argc = argCount;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const Bodies& bodies = GetBodies();

  auto reg = [&](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(minTime / kRounds)
        ->Repetitions(kRounds);
  };
  reg("BM_DecodeArray", BM_DecodeArray);
  reg("BM_SimdjsonDomArray", BM_SimdjsonDomArray);
  reg("BM_DecodeStream", BM_DecodeStream);
  reg("BM_SimdjsonParseManyStream", BM_SimdjsonParseManyStream)->ArgName("threaded")->Arg(0)->Arg(1);
  reg("BM_SimdjsonIterateManyStream", BM_SimdjsonIterateManyStream);
  reg("BM_CloudletEnvelopes", BM_CloudletEnvelopes);
  reg("BM_CloudletJSONLines", BM_CloudletJSONLines);

  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintFigure(reporter, "P1", "BM_DecodeArray", "BM_SimdjsonDomArray", bodies.array.size());
  PrintFigure(reporter, "P2", "BM_DecodeStream", "BM_SimdjsonParseManyStream/threaded:0", bodies.stream.size());
  PrintFigure(reporter, "(2 threads)", "BM_DecodeStream", "BM_SimdjsonParseManyStream/threaded:1",
              bodies.stream.size());
  PrintFigure(reporter, "(on-demand)", "BM_DecodeStream", "BM_SimdjsonIterateManyStream", bodies.stream.size());
  if (reporter.PerIteration("BM_CloudletEnvelopes") > 0) {
    PrintFigure(reporter, "(cloudlets)", "BM_CloudletEnvelopes", "BM_CloudletJSONLines", CloudletStream().size());
  }
  return reporter.Failed() ? 1 : 0;
}
