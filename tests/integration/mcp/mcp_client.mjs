// Drives the server's MCP endpoint with the official TypeScript SDK client (Client over
// StreamableHTTPClientTransport) and prints what it saw as one JSON document.
//
// stdin: {"url": "...", "version": "2025-03-26" (optional: the protocol version the client asks
//         for instead of its newest), "sessionId": "..." (optional: join this session instead
//         of initialising), "listTools": true, "calls": [{"name": ..., "arguments": ...}],
//         "terminate": true}
// stdout: {"sessionId", "protocolVersion", "serverVersion", "instructions", "capabilities",
//          "tools" (as the SDK parsed them), "rawTools" (the tools/list body as sent),
//          "results" (per call: the SDK's result or {"thrown": message, "code": status}),
//          "requests" (method and MCP headers of every HTTP request the client made),
//          "terminated"}
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const plan = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const requests = [];
const pending = [];
let rawTools = null;

// Records every request; asks for plan.version at initialisation when one is given.
async function recordingFetch(url, init) {
  const headers = new Headers(init?.headers);
  let body = init?.body;
  let method = null;
  if (typeof body === 'string') {
    const message = JSON.parse(body);
    method = Array.isArray(message) ? 'batch' : message.method ?? 'response';
    if (plan.version && method === 'initialize') {
      message.params.protocolVersion = plan.version;
      body = JSON.stringify(message);
    }
  }
  requests.push({
    http: init?.method ?? 'GET',
    method,
    sessionId: headers.get('mcp-session-id'),
    protocolVersion: headers.get('mcp-protocol-version'),
    accept: headers.get('accept'),
  });
  const record = requests[requests.length - 1];
  const answered = fetch(url, { ...init, body });
  pending.push(answered.catch(() => {}));
  const response = await answered;
  record.status = response.status;
  if (method === 'tools/list' && response.ok) {
    rawTools = await response.clone().text();
  }
  return response;
}

const out = { results: [] };
const transport = new StreamableHTTPClientTransport(new URL(plan.url), {
  fetch: recordingFetch,
  sessionId: plan.sessionId,
});
const client = new Client({ name: 'quillmoor-mcp-test', version: '1.0.0' });
try {
  await client.connect(transport);
  if (plan.sessionId && plan.joinVersion) transport.setProtocolVersion(plan.joinVersion);
  out.sessionId = transport.sessionId ?? null;
  out.protocolVersion = transport.protocolVersion ?? null;
  out.serverVersion = client.getServerVersion() ?? null;
  out.instructions = client.getInstructions() ?? null;
  out.capabilities = client.getServerCapabilities() ?? null;
  if (plan.listTools) {
    out.tools = (await client.listTools()).tools;
    out.rawTools = rawTools;
  }
  for (const call of plan.calls ?? []) {
    try {
      out.results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
    } catch (err) {
      out.results.push({ thrown: String(err?.message ?? err), code: err?.code ?? null });
    }
  }
  if (plan.terminate) {
    await transport.terminateSession();
    out.terminated = transport.sessionId === undefined;
  }
} catch (err) {
  out.thrown = String(err?.message ?? err);
  out.code = err?.code ?? null;
} finally {
  // The client opens its GET stream without waiting for it; its answer is part of what was seen.
  await Promise.allSettled(pending);
  out.requests = requests;
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out));
