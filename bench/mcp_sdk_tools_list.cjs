// The official TypeScript SDK's client on the same round trips as
// bench/mcp_tools_list_bench.cpp: tools/list to server-everything over stdio
// and streamable HTTP for a fixed time each. `summary <benchmark json>`
// measures both and prints them beside ours, with the ratios.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const dir = process.env.TARSK_MCP_NODE_DIR;
const sdk = (p) => require(path.join(dir, 'node_modules/@modelcontextprotocol/sdk/dist/cjs', p));
const { Client } = sdk('client/index.js');
const { StdioClientTransport } = sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = sdk('client/streamableHttp.js');
const everything = path.join(dir, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const SECONDS = 3;

async function roundTrips(client) {
  const end = Date.now() + SECONDS * 1000;
  let trips = 0;
  const start = process.hrtime.bigint();
  while (Date.now() < end) {
    await client.listTools();
    trips++;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  return trips / elapsed;
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function stdio() {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: 'node', args: [everything, 'stdio'], stderr: 'ignore' }));
  const rate = await roundTrips(client);
  await client.close();
  return rate;
}

async function http() {
  const port = await freePort();
  const server = spawn('node', [everything, 'streamableHttp'], {
    env: { ...process.env, PORT: String(port) }, stdio: 'ignore',
  });
  try {
    let client;
    for (let i = 0; i < 100; i++) {
      try {
        client = new Client({ name: 'bench', version: '1.0.0' });
        await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
        break;
      } catch (e) {
        client = undefined;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    if (!client) throw new Error('server-everything did not start');
    const rate = await roundTrips(client);
    await client.close();
    return rate;
  } finally {
    server.kill();
  }
}

async function summary(file) {
  const ours = {};
  for (const b of JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks) {
    const transport = b.name.includes('Stdio') ? 'stdio' : 'streamable HTTP';
    ours[transport] = b.round_trips_per_second;
  }
  const theirs = { stdio: await stdio(), 'streamable HTTP': await http() };
  for (const transport of ['stdio', 'streamable HTTP']) {
    const a = ours[transport];
    const b = theirs[transport];
    console.log(`${transport}: Tarsk ${a ? a.toFixed(0) : '-'} round trips/s, SDK ${b.toFixed(0)} round trips/s, ratio ${a ? (a / b).toFixed(2) : '-'}`);
  }
}

const [mode, arg] = process.argv.slice(2);
if (mode === 'summary') {
  summary(arg).catch((e) => { console.error(e); process.exit(1); });
} else {
  console.error('usage: mcp_sdk_tools_list.cjs summary <benchmark json>');
  process.exit(2);
}
