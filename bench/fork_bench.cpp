// What keeping a forked child free of the parent's connections costs each
// connection: the driver's open callback makes a socket, reads its identity
// and records it inside a section of the fork gate, and its close callback
// closes it and drops the entry inside another. Measured beside the bare
// socket() and close() that every connection costs anyway, on one thread
// and on eight at once (the gate's word is shared by every worker).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "korvel/runtime/fork.h"

namespace {

using korvel::rt::FileIdentity;

void BM_SocketOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_SocketOpenClose)->Threads(1)->Threads(8)->UseRealTime();

// A section of the gate when `gated`, none otherwise.
struct MaybeSection {
  MaybeSection(bool gated, korvel::rt::ForkGate& gate) {
    if (gated) section.emplace(gate);
  }
  std::optional<korvel::rt::ForkGate::Section> section;
};

// Recorded as the driver records a connection, with (`gated`) or without
// the gate's sections around the two steps.
void BM_SocketOpenCloseRecorded(benchmark::State& state, bool gated) {
  auto& gate = korvel::rt::connection_gate();
  auto& record = korvel::rt::connection_sockets();
  for (auto _ : state) {
    int fd = -1;
    FileIdentity id;
    {
      const MaybeSection section(gated, gate);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      id = korvel::rt::file_identity(fd);
      record.add(fd, id);
    }
    {
      const MaybeSection section(gated, gate);
      ::close(fd);
      record.remove(fd, id);
    }
  }
}
BENCHMARK_CAPTURE(BM_SocketOpenCloseRecorded, ungated, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SocketOpenCloseRecorded, in_the_gate, true)->Threads(1)->Threads(8)->UseRealTime();

// The gate alone: a section entered and left, with nothing inside.
void BM_EmptySection(benchmark::State& state) {
  auto& gate = korvel::rt::connection_gate();
  for (auto _ : state) {
    const korvel::rt::ForkGate::Section section(gate);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptySection)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
