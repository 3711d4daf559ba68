// The one client of bench/gateway_peers_bench.sh, for every target (the
// upstream reached directly, Portkey, Tarsk's gateway), round by round in
// turn so that machine noise hits all alike:
// - whole answers at concurrency 1: p50 and p99 per round;
// - whole answers at concurrency 64 for a few seconds: requests per second
//   (each asking in turn for one of `whole_bodies` when the config has them);
// - a soak: `streams` streams at once for `seconds` per round, each of
//   events `gap` ms apart: the gap between events as the client sees them,
//   its p99 and the share over 10 ms. With `soak.watchdog_ms`, a stream
//   that receives nothing for that long is counted as stalled (with the
//   bytes it had) and given up, so that the round still ends.
//   With `soak.total`, each round ends after that many streams instead of
//   after `seconds`; a stream whose events carry an error ("error" in an
//   event's JSON, as a gateway tells a provider's failure once its stream
//   has begun) is counted with its first such event.
// Usage: node gateway_peer_client.cjs '<config json>'. Prints "phase NAME
// TARGET" before each rate round and soak segment and after it "phase idle"
// (after a rate round with its count of answers), and at the end
// "result <json>". An https target is trusted as Node trusts (its
// NODE_EXTRA_CA_CERTS included).
'use strict';
const http = require('http');
const https = require('https');

const config = JSON.parse(process.argv[2]);
const targets = config.targets.map((t) => {
  const url = new URL(t.url);
  const scheme = url.protocol === 'https:' ? https : http;
  return {
    ...t,
    url,
    scheme,
    one: new scheme.Agent({ keepAlive: true, maxSockets: 1 }),
    many: new scheme.Agent({ keepAlive: true, maxSockets: 1024 }),
  };
});

function percentile(values, p) {
  if (values.length === 0) return 0;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// A kept connection the server closed just as a request went out ("socket
// hang up" before any answer) is retried once on a new one, as browsers do;
// the retry's time counts.
async function call(target, agent, body, onData, watch) {
  try {
    return await call_once(target, agent, body, onData, watch);
  } catch (error) {
    if (error.code !== 'ECONNRESET' || (watch && watch.stalled)) throw error;
    return call_once(target, agent, body, onData, watch);
  }
}

function call_once(target, agent, body, onData, watch) {
  return new Promise((resolve, reject) => {
    const request = target.scheme.request({
      agent, host: target.url.hostname, port: target.url.port, path: target.url.pathname,
      method: 'POST',
      headers: { ...target.headers, 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
    }, (response) => {
      if (response.statusCode !== 200) {
        response.resume();
        return reject(new Error(`${target.name}: status ${response.statusCode}`));
      }
      response.on('data', (chunk) => onData && onData(chunk));
      response.on('end', resolve);
      response.on('error', reject);
    });
    request.on('error', reject);
    if (watch) watch.request = request;
    request.end(body);
  });
}

async function latency_round(target, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = process.hrtime.bigint();
    await call(target, target.one, config.whole_body);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return times;
}

// With `config.rate.sync`, a rate round is announced ("phase rate NAME")
// and followed by "phase idle", each answered by a line on the input before
// the client goes on, so that the caller can count what each round did.
let input_lines = [];
let input_waiter = null;
let input_text = '';
process.stdin.on('data', (data) => {
  input_text += data.toString();
  for (let end = input_text.indexOf('\n'); end !== -1; end = input_text.indexOf('\n')) {
    input_lines.push(input_text.slice(0, end));
    input_text = input_text.slice(end + 1);
  }
  if (input_waiter && input_lines.length > 0) {
    const waiter = input_waiter;
    input_waiter = null;
    waiter(input_lines.shift());
  }
});
function next_input_line() {
  if (input_lines.length > 0) return Promise.resolve(input_lines.shift());
  return new Promise((resolve) => { input_waiter = resolve; });
}
async function announce(line) {
  process.stdout.write(`${line}\n`);
  if (config.rate.sync) await next_input_line();
}

// The whole answers of a rate round ask, in turn, for each of the target's
// `whole_bodies` (or the config's) when set: models of several providers.
async function rate_round(target, concurrency, seconds) {
  await announce(`phase rate ${target.name}`);
  const deadline = Date.now() + seconds * 1000;
  const bodies = target.whole_bodies || config.whole_bodies || [config.whole_body];
  let done = 0;
  const loop = async () => {
    while (Date.now() < deadline) {
      await call(target, target.many, bodies[done % bodies.length]);
      done += 1;
    }
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, loop));
  const rate = done / (Number(process.hrtime.bigint() - start) / 1e9);
  await announce(`phase idle ${done}`);
  return rate;
}

async function soak_round(target, streams, seconds) {
  const deadline = Date.now() + seconds * 1000;
  const total = config.soak.total || 0;
  let begun = 0;
  const gaps = [];
  let events = 0;
  const stalls = [];
  const errors = [];
  const watches = new Set();
  const watchdog = config.soak.watchdog_ms;
  const timer = watchdog && setInterval(() => {
    const now = Date.now();
    for (const watch of watches) {
      if (!watch.stalled && now - watch.last >= watchdog) {
        watch.stalled = true;
        stalls.push(watch.bytes);
        watch.request.destroy();
      }
    }
  }, 250);
  const loop = async () => {
    while (total > 0 ? begun < total : Date.now() < deadline) {
      begun += 1;
      let last = 0;
      let failed = false;
      const watch = { last: Date.now(), bytes: 0, stalled: false, request: null };
      watches.add(watch);
      try {
        await call(target, target.many, config.stream_body, (chunk) => {
          watch.last = Date.now();
          watch.bytes += chunk.length;
          const now = Number(process.hrtime.bigint()) / 1e6;
          const text = chunk.toString();
          const error = text.indexOf('"error"');
          if (error !== -1 && !failed) {
            failed = true;
            errors.push(text.slice(error, error + 200));
          }
          let at = text.indexOf('data: ');
          while (at !== -1) {
            if (last !== 0) gaps.push(now - last);
            last = now;
            events += 1;
            at = text.indexOf('data: ', at + 6);
          }
        }, watch);
      } catch (error) {
        if (!watch.stalled) throw error;
      } finally {
        watches.delete(watch);
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: streams }, loop));
  } finally {
    if (timer) clearInterval(timer);
  }
  return { gaps, events, stalls, errors };
}

function rotate(round) {
  return targets.map((_, i) => targets[(i + round) % targets.length]);
}

async function main() {
  const result = {};
  for (const t of targets) {
    result[t.name] = {
      p50: [], p99: [], rate: [], gap_p99: [], gap_over_10ms: [], events: 0, stalled_bytes: [],
      errors: [],
    };
    await latency_round(t, config.latency.warmup);
  }
  for (let round = 0; round < config.latency.rounds; round++) {
    for (const t of rotate(round)) {
      const times = await latency_round(t, config.latency.per_round);
      result[t.name].p50.push(percentile(times, 50));
      result[t.name].p99.push(percentile(times, 99));
    }
  }
  for (let round = 0; round < config.rate.rounds; round++) {
    for (const t of rotate(round)) {
      result[t.name].rate.push(await rate_round(t, config.rate.concurrency, config.rate.seconds));
    }
  }
  for (let round = 0; round < config.soak.rounds; round++) {
    for (const t of rotate(round)) {
      process.stdout.write(`phase soak ${t.name}\n`);
      const { gaps, events, stalls, errors } =
        await soak_round(t, config.soak.streams, config.soak.seconds);
      process.stdout.write('phase idle\n');
      result[t.name].gap_p99.push(percentile(gaps, 99));
      result[t.name].gap_over_10ms.push(gaps.filter((g) => g > 10).length / Math.max(1, gaps.length));
      result[t.name].events += events;
      result[t.name].stalled_bytes.push(...stalls);
      result[t.name].errors.push(...errors);
    }
  }
  process.stdout.write(`result ${JSON.stringify(result)}\n`);
  for (const t of targets) {
    t.one.destroy();
    t.many.destroy();
  }
  process.stdin.destroy();
}

main().catch((error) => {
  process.stdout.write(`error ${error.message}\n`);
  process.exit(1);
});
