// Fault injection: which requests get a fault, and what each kind makes of
// the request and its reply. The server carries the faults out on the
// request's own connection.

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

std::optional<FaultKind> Emulator::Impl::DrawFault() {
  if (opts_.FaultRate <= 0) return std::nullopt;
  FaultKind kind{};
  {
    std::lock_guard lock(rngMu_);
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (u >= opts_.FaultRate) return std::nullopt;
    kind = opts_.Faults[std::uniform_int_distribution<size_t>(0, opts_.Faults.size() - 1)(rng_)];
  }
  std::lock_guard lock(countMu_);
  switch (kind) {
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
  return kind;
}

std::optional<http::Reply> Emulator::Impl::BeforeRequest(FaultKind kind) {
  http::Reply r;
  switch (kind) {
    case FaultKind::Status503:
      return ErrorReply(503, "service unavailable (injected fault)");
    case FaultKind::Reset:
      // The request has been read and the client waits for the reply, as
      // when a server or a balancer in front of it drops the connection.
      r.Action = http::Reply::Kind::Reset;
      return r;
    case FaultKind::Stall:
      r.Action = http::Reply::Kind::HangUp;
      r.Delay = opts_.StallDuration;
      return r;
    case FaultKind::Latency:
    case FaultKind::Cutoff:
      return std::nullopt;  // carried out; AfterFault changes the reply
  }
  return std::nullopt;
}

void Emulator::Impl::AfterFault(FaultKind kind, http::Reply& reply) const {
  if (kind == FaultKind::Latency) {
    reply.Delay = opts_.LatencyDuration;
    return;
  }
  if (kind != FaultKind::Cutoff) return;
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
