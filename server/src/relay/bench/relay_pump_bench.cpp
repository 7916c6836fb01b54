// Throughput of a paired session: one host streaming video-sized binary
// messages through the relay to its viewer over loopback.
#include <benchmark/benchmark.h>

#include "harborvale/relay/testing/relay_harness.hpp"

namespace {

using namespace harborvale::relay::testing;

void BM_RelayPassesMessagesThrough(benchmark::State& state) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(1));
  // The viewer connects only once the console shows the host parked, so its request finds the host
  // waiting instead of racing it.
  if (!relay.log().wait_for("out: relay: host 1 waiting for a peer")) {
    state.SkipWithError("host was not parked");
    return;
  }
  Peer client(relay.port(), relay.client_target(1));
  const std::string frame(static_cast<std::size_t>(state.range(0)), '\x5a');
  for (auto _ : state) {
    if (host.send_binary(frame)) {
      state.SkipWithError("send failed");
      break;
    }
    auto got = client.read();
    // Each iteration is one full trip: a send and its delivery, checked by size alone.
    if (!got || got->data.size() != frame.size()) {
      state.SkipWithError("message lost");
      break;
    }
  }
  // For example, 1000 iterations of 64-byte frames report 64000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Wall-clock time, so waiting on the loopback round trip counts.
BENCHMARK(BM_RelayPassesMessagesThrough)->Arg(64)->Arg(200 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
