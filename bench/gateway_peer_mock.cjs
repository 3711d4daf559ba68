// The zero-delay upstream of bench/gateway_peers_bench.sh: an OpenAI-style
// chat-completions service on loopback. A whole answer comes at once; a
// streamed one ("stream":true) sends its events `gap` ms apart, as many as
// the model name asks for ("s{count}-g{gap}", e.g. "s100-g20"; 20 events
// at once by default), then the final event and [DONE]. Prints its port,
// and for each line "connections" on its input the connections it has
// accepted so far.
'use strict';
const http = require('http');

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

const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (part) => parts.push(part));
  req.on('end', () => {
    const body = Buffer.concat(parts).toString();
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
  });
});
server.keepAliveTimeout = 120000;
server.headersTimeout = 125000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
let accepted = 0;
server.on('connection', () => { accepted += 1; });
let input = '';
process.stdin.on('data', (data) => {
  input += data.toString();
  for (let end = input.indexOf('\n'); end !== -1; end = input.indexOf('\n')) {
    if (input.slice(0, end).trim() === 'connections') process.stdout.write(`${accepted}\n`);
    input = input.slice(end + 1);
  }
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
