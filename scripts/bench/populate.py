"""Registers nodes 1..N once (the first 1,000 with a password) over a few keep-alive connections."""
import http.client, json, sys, threading

port, total, workers = int(sys.argv[1]), int(sys.argv[2]), 8
failures = []

def register(ids):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for i in ids:
        body = {"remote_id": i, "display_name": f"node-{i}", "require_password": i <= 1000}
        if i <= 1000:
            body["password"] = f"pw-{i}"
        conn.request("POST", "/v1/nodes/register", json.dumps(body), {"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            failures.append(i)

threads = [threading.Thread(target=register, args=(range(w + 1, total + 1, workers),)) for w in range(workers)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit(f"{len(failures)} registrations failed")
