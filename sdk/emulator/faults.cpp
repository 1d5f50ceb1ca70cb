// Fault injection: the settings (from the options, the admin API or the
// test hooks), which requests get a fault, and what each kind makes of the
// request and its reply. The server carries the faults out on the
// request's own connection.

#include <algorithm>
#include <iterator>

#include "emulator/impl.hpp"

namespace tolvane::emulator {

std::string_view FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Status503:
      return "503";
    case FaultKind::Reset:
      return "reset";
    case FaultKind::Cutoff:
      return "cutoff";
    case FaultKind::Stall:
      return "stall";
    case FaultKind::Latency:
      return "latency";
  }
  return "unknown";
}

Result<std::vector<FaultKind>> ParseFaultKinds(const std::vector<std::string>& words) {
  static const std::pair<std::string_view, FaultKind> kinds[] = {{"503", FaultKind::Status503},
                                                                 {"reset", FaultKind::Reset},
                                                                 {"cutoff", FaultKind::Cutoff},
                                                                 {"stall", FaultKind::Stall},
                                                                 {"latency", FaultKind::Latency}};
  std::vector<FaultKind> out;
  for (const std::string& word : words) {
    if (word == "all") {
      for (const auto& k : kinds) out.push_back(k.second);
      continue;
    }
    const auto* k = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return k.first == word; });
    if (k == std::end(kinds)) {
      return Unexpected(Errorf("unknown fault kind \"{}\" (503, reset, cutoff, stall, latency, all)", word));
    }
    out.push_back(k->second);
  }
  return out;
}

Error EmulatorImpl::SetFaults(FaultSettings settings, std::optional<uint64_t> seed) {
  if (!(settings.Rate >= 0 && settings.Rate <= 1)) return Errorf("fault rate {} is not between 0 and 1", settings.Rate);
  if (settings.Latency.count() < 0 || settings.Stall.count() < 0) return NewError("durations must not be negative");
  if (settings.Kinds.empty()) settings.Kinds = *ParseFaultKinds({"all"});
  std::lock_guard lock(faultMu_);
  faultSettings_ = std::move(settings);
  if (seed) rng_.seed(*seed);
  faulting_ = faultSettings_.Rate > 0;
  return {};
}

FaultSettings EmulatorImpl::CurrentFaults() const {
  std::lock_guard lock(faultMu_);
  return faultSettings_;
}

std::optional<EmulatorImpl::Fault> EmulatorImpl::DrawFault(bool login) {
  if (!faulting_) return std::nullopt;  // the common case takes no lock
  Fault fault{};
  {
    std::lock_guard lock(faultMu_);
    const FaultSettings& s = faultSettings_;
    if (s.Rate <= 0 || (login && !s.Login)) return std::nullopt;
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (u >= s.Rate) return std::nullopt;
    fault.Kind = s.Kinds[std::uniform_int_distribution<size_t>(0, s.Kinds.size() - 1)(rng_)];
    fault.Delay = fault.Kind == FaultKind::Stall ? s.Stall : s.Latency;
  }
  std::lock_guard lock(countMu_);
  switch (fault.Kind) {
    case FaultKind::Status503:
      ++faults_.Status503;
      break;
    case FaultKind::Reset:
      ++faults_.Reset;
      break;
    case FaultKind::Cutoff:
      ++faults_.Cutoff;
      break;
    case FaultKind::Stall:
      ++faults_.Stall;
      break;
    case FaultKind::Latency:
      ++faults_.Latency;
      break;
  }
  return fault;
}

std::optional<http::Reply> EmulatorImpl::BeforeRequest(const Fault& fault) {
  http::Reply r;
  switch (fault.Kind) {
    case FaultKind::Status503:
      return ErrorReply(503, "service unavailable (injected fault)");
    case FaultKind::Reset:
      // The request has been read and the client waits for the reply, as
      // when a server or a balancer in front of it drops the connection.
      r.Action = http::Reply::Kind::Reset;
      return r;
    case FaultKind::Stall:
      r.Action = http::Reply::Kind::HangUp;
      r.Delay = fault.Delay;
      return r;
    case FaultKind::Latency:
    case FaultKind::Cutoff:
      return std::nullopt;  // carried out; AfterFault changes the reply
  }
  return std::nullopt;
}

void EmulatorImpl::AfterFault(const Fault& fault, http::Reply& reply) const {
  if (fault.Kind == FaultKind::Latency) {
    reply.Delay = fault.Delay;
    return;
  }
  if (fault.Kind != FaultKind::Cutoff) return;
  // A reply lost on its way: the whole body announced (one byte more when it
  // is empty), half of it sent, then the connection closed.
  std::string body = std::move(reply.Body);
  for (const auto& chunk : reply.Chunks) body += chunk;
  reply.Chunks.clear();
  reply.Chunked = false;
  if (body.empty()) body.push_back('\n');
  reply.Action = http::Reply::Kind::CutOff;
  reply.AnnouncedLength = body.size();
  body.resize(body.size() / 2);
  reply.Body = std::move(body);
}

}  // namespace tolvane::emulator
