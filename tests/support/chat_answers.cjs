// The answers of a zero-delay OpenAI-style chat-completions service, shared
// by the Node upstreams of the tests and benchmarks
// (tests/support/tls_upstream.cjs, bench/gateway_peer_mock.cjs). A whole
// answer comes at once; a streamed one ("stream":true in the body) sends
// its events `gap` ms apart, as many as the model name asks for
// ("s{count}-g{gap}", e.g. "s100-g20"; 20 events at once by default), then
// the final event and [DONE].
'use strict';

const whole = JSON.stringify({
  id: 'cmpl-1', object: 'chat.completion', model: 'm',
  choices: [{ index: 0, message: { role: 'assistant', content: 'Hello there' }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 },
});
const token = 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: 'token ' } }] }) + '\n\n';
const last = 'data: ' + JSON.stringify({
  choices: [{ index: 0, delta: {}, finish_reason: 'stop' }],
  usage: { prompt_tokens: 5, completion_tokens: 50, total_tokens: 55 },
}) + '\n\ndata: [DONE]\n\n';

// Answers the request whose body is `body` on `res`.
function answer(body, res) {
  if (!body.includes('"stream":true')) {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(whole) });
    res.end(whole);
    return;
  }
  const shape = /"model":"s(\d+)-g(\d+)"/.exec(body);
  const count = shape ? Number(shape[1]) : 20;
  const gap = shape ? Number(shape[2]) : 0;
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let sent = 0;
  const next = () => {
    if (res.destroyed) return;
    if (sent === count) return res.end(last);
    sent += 1;
    res.write(token);
    if (gap === 0) return next();
    setTimeout(next, gap);
  };
  next();
}

module.exports = { answer };
