// Decoding a large ShowAppInstances reply, in both body forms, against
// simdjson's own parse of the same bytes measured in the same run.
//
//   decode_bench [--benchmark_repetitions=N ...]
//
// After the Google Benchmark table it prints one line per body form with both
// figures (MB/s) and the ratio decode time / raw parse time.

#include "internal/decode.hpp"
#include "internal/http/body.hpp"
#include "internal/json/json.hpp"
#include "internal/types_json.hpp"
#include "tolvane/v2/types.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

using tolvane::AppInstance;
namespace http = tolvane::internal::http;
namespace json = tolvane::internal::json;

constexpr int kRecords = 100'000;

// A realistic instance record of about 500 bytes as JSON.
AppInstance MakeInstance(int i) {
  AppInstance a;
  a.Key.Organization = "kob2-edge";
  a.Key.Name = fmt::format("app-instance-{:06d}", i);
  a.Key.CloudletKey.Organization = "MarveskOP";
  a.Key.CloudletKey.Name = fmt::format("Munich-{:03d}", i % 997);
  a.AppKey.Organization = "kob2-edge";
  a.AppKey.Name = "edge-app-demo";
  a.AppKey.Version = fmt::format("1.{}.{}", i % 17, i % 101);
  a.CloudletLoc.Latitude = 48.1351 + i * 1e-6;
  a.CloudletLoc.Longitude = 11.582 - i * 1e-6;
  a.Flavor.Name = "EU.small";
  a.State = i % 10 == 0 ? "Creating" : "Ready";
  a.IngressURL = fmt::format("https://app-instance-{:06d}.munich.edge.example.net:8443/", i);
  a.UniqueID = fmt::format("kob2-edge.app-instance-{:06d}.{:08x}", i, i * 2654435761U);
  a.CreatedAt = fmt::format("2024-03-{:02d}T10:{:02d}:{:02d}.123456Z", 1 + i % 28, i % 60, (i / 60) % 60);
  a.UpdatedAt = fmt::format("2024-04-{:02d}T11:{:02d}:{:02d}.654321Z", 1 + i % 28, (i / 7) % 60, i % 60);
  return a;
}

std::string Encode(const AppInstance& a) {
  auto text = json::Marshal(a);
  if (!text) {
    std::fprintf(stderr, "encode: %s\n", text.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*text);
}

struct Bodies {
  std::string array;
  std::string stream;
};

const Bodies& GetBodies() {
  static const Bodies bodies = [] {
    Bodies b;
    b.array.reserve(kRecords * 520);
    b.stream.reserve(kRecords * 560);
    b.array.push_back('[');
    for (int i = 0; i < kRecords; ++i) {
      std::string rec = Encode(MakeInstance(i));
      if (i > 0) b.array.push_back(',');
      b.array += rec;
      b.stream += R"({"result":{"message":"","code":200},"data":)";
      b.stream += rec;
      b.stream += "}\n";
    }
    b.array.push_back(']');
    return b;
  }();
  return bodies;
}

// The reply as the transport hands it over: a buffer grown by appends, which
// nearly always has the few spare bytes the parser needs after the text.
http::Response MakeReply(const std::string& body) {
  std::string buffer;
  buffer.reserve(body.size() + json::kPadding);
  buffer = body;
  http::Response resp;
  resp.StatusCode = 200;
  resp.body = std::make_unique<http::StringBody>(std::move(buffer));
  return resp;
}

void Decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    state.PauseTiming();  // the copy stands for the transport's buffer, not for decoding
    http::Response resp = MakeReply(body);
    state.ResumeTiming();
    auto records = tolvane::internal::parseStreamingResponse<AppInstance>(resp);
    if (!records || records->size() != static_cast<std::size_t>(kRecords)) {
      state.SkipWithError(records ? "wrong record count" : records.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(records->data());
    state.PauseTiming();
    records = {};  // freeing is not decoding either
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
    if (n != static_cast<std::size_t>(kRecords)) {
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
    if (failed || n != static_cast<std::size_t>(kRecords)) {
      state.SkipWithError("iterate_many documents failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(padded.size()));
}

BENCHMARK(BM_DecodeArray)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SimdjsonDomArray)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SimdjsonParseManyStream)->ArgName("threaded")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SimdjsonIterateManyStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean time per iteration of every run, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        auto name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        auto& t = times_[name];
        t.first += run.real_accumulated_time;
        t.second += static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, or 0 when the benchmark did not run.
  double PerIteration(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
};

void PrintRatio(const RatioReporter& r, const char* form, const std::string& decode, const std::string& raw,
                std::size_t bytes) {
  const double d = r.PerIteration(decode);
  const double b = r.PerIteration(raw);
  if (d == 0 || b == 0) return;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-7s %6.1f MB: decode %7.1f ms (%6.0f MB/s), %-38s %6.1f ms (%6.0f MB/s), ratio %.2fx\n", form, mb,
              d * 1e3, mb / d, raw.c_str(), b * 1e3, mb / b, d / b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Bodies& bodies = GetBodies();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  PrintRatio(reporter, "array", "BM_DecodeArray", "BM_SimdjsonDomArray", bodies.array.size());
  PrintRatio(reporter, "stream", "BM_DecodeStream", "BM_SimdjsonParseManyStream/threaded:1", bodies.stream.size());
  PrintRatio(reporter, "stream", "BM_DecodeStream", "BM_SimdjsonParseManyStream/threaded:0", bodies.stream.size());
  PrintRatio(reporter, "stream", "BM_DecodeStream", "BM_SimdjsonIterateManyStream", bodies.stream.size());
  return 0;
}
