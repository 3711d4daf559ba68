// The official TypeScript SDK's client on the same round trips as
// bench/mcp_tools_list_bench.cpp, whose peer it is: tools/list to
// server-everything over stdio and streamable HTTP. It connects both
// clients first, prints "ready", then answers one line per command on
// standard input:
//   stdio <seconds>   round trips over stdio for that long; round trips per second
//   http <seconds>    the same over streamable HTTP
'use strict';
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const dir = process.env.TARSK_MCP_NODE_DIR;
const sdk = (p) => require(path.join(dir, 'node_modules/@modelcontextprotocol/sdk/dist/cjs', p));
const { Client } = sdk('client/index.js');
const { StdioClientTransport } = sdk('client/stdio.js');
const { StreamableHTTPClientTransport } = sdk('client/streamableHttp.js');
const everything = path.join(dir, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
async function roundTrips(client, seconds) {
  const end = Date.now() + seconds * 1000;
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

async function stdioClient() {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: 'node', args: [everything, 'stdio'], stderr: 'ignore' }));
  return client;
}

async function httpClient(port) {
  for (let i = 0; i < 100; i++) {
    try {
      const client = new Client({ name: 'bench', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
      return client;
    } catch (e) {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('server-everything did not start');
}

async function main() {
  const port = await freePort();
  const server = spawn('node', [everything, 'streamableHttp'], {
    env: { ...process.env, PORT: String(port) }, stdio: 'ignore',
  });
  try {
    const clients = { stdio: await stdioClient(), http: await httpClient(port) };
    process.stdout.write('ready\n');
    const readline = require('readline');
    for await (const line of readline.createInterface({ input: process.stdin })) {
      const [transport, seconds] = line.split(' ');
      if (!clients[transport]) throw new Error(`unknown command: ${line}`);
      process.stdout.write(`${await roundTrips(clients[transport], Number(seconds))}\n`);
    }
    await clients.stdio.close();
    await clients.http.close();
  } finally {
    server.kill();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
