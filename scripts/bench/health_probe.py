"""Times GET /health on one keep-alive connection until told to stop; prints p50/p99/max in ms."""
import http.client, sys, time, os

port, stop_file = int(sys.argv[1]), sys.argv[2]
samples = []
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
while not os.path.exists(stop_file):
    started = time.perf_counter()
    conn.request("GET", "/health")
    reply = conn.getresponse()
    reply.read()
    samples.append((time.perf_counter() - started) * 1000)
    time.sleep(0.005)
samples.sort()
pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
print(f"{len(samples)} {pick(0.5):.2f} {pick(0.99):.2f} {samples[-1]:.2f}")
