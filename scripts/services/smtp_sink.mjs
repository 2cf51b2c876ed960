// Test mail server: implicit TLS from the first byte (as on port 465), AUTH PLAIN for one
// user only, and every accepted letter written to <dir>/<n>.eml with its envelope beside it in
// <n>.json. Prints "listening <port>" once it accepts connections (--port 0 picks a free one).
//
//   node smtp_sink.mjs --port N --cert server.pem --key server.key --user U --dir DIR
//        [--host 127.0.0.1] [--refuse-rcpt ADDR]... [--close-on-quit] [--fail-quit] [--refuse-ehlo]
//        [--fast-greeting]
// The password comes from the environment (SMTP_SINK_PASSWORD), never the command line.
//
// --refuse-rcpt answers RCPT TO for that address with 550; --close-on-quit drops the
// connection at QUIT without the 221 reply, a server that fails the last step of a session;
// --fail-quit answers QUIT with 451 instead of 221; --refuse-ehlo answers EHLO with 500, so a
// client must fall back to HELO (and then sees no extensions); --fast-greeting greets at once,
// without the server's 100 ms pause for early talkers and without the reverse lookup of the
// client, so that a benchmark measures the client rather than that pause.
import { SMTPServer } from 'smtp-server';
import { SMTPConnection } from 'smtp-server/lib/smtp-connection.js';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
    cert: { type: 'string' },
    key: { type: 'string' },
    user: { type: 'string' },
    dir: { type: 'string' },
    'refuse-rcpt': { type: 'string', multiple: true, default: [] },
    'close-on-quit': { type: 'boolean', default: false },
    'fail-quit': { type: 'boolean', default: false },
    'refuse-ehlo': { type: 'boolean', default: false },
    'fast-greeting': { type: 'boolean', default: false },
  },
});
for (const name of ['cert', 'key', 'user', 'dir']) {
  if (!opt[name]) {
    console.error(`smtp_sink: --${name} is required`);
    process.exit(2);
  }
}
const password = process.env.SMTP_SINK_PASSWORD ?? '';
const refused = new Set(opt['refuse-rcpt'].map((a) => a.toLowerCase()));
fs.mkdirSync(opt.dir, { recursive: true });

if (opt['close-on-quit']) {
  SMTPConnection.prototype.handler_QUIT = function quitWithoutReply(_command, callback) {
    this.close();
    callback();
  };
}

if (opt['fail-quit']) {
  SMTPConnection.prototype.handler_QUIT = function quitWithError(_command, callback) {
    this.send(451, 'Requested action aborted: local error in processing');
    this.close();
    callback();
  };
}

if (opt['fast-greeting']) {
  SMTPConnection.prototype.init = function initAtOnce() {
    this._setListeners(() => this.connectionReady());
  };
}

// Letters are numbered in arrival order; a file appears only once it is complete.
let count = fs.readdirSync(opt.dir).filter((f) => f.endsWith('.eml')).length;
function store(raw, session) {
  count += 1;
  const base = path.join(opt.dir, String(count));
  const envelope = {
    user: session.user ?? null,
    mailFrom: session.envelope.mailFrom,
    rcptTo: session.envelope.rcptTo,
  };
  fs.writeFileSync(`${base}.json.tmp`, JSON.stringify(envelope, null, 2));
  fs.renameSync(`${base}.json.tmp`, `${base}.json`);
  fs.writeFileSync(`${base}.eml.tmp`, raw);
  fs.renameSync(`${base}.eml.tmp`, `${base}.eml`);
}

const server = new SMTPServer({
  secure: true,
  key: fs.readFileSync(opt.key),
  cert: fs.readFileSync(opt.cert),
  name: 'localhost',
  authMethods: ['PLAIN'],
  disabledCommands: opt['refuse-ehlo'] ? ['STARTTLS', 'EHLO'] : ['STARTTLS'],
  logger: false,
  disableReverseLookup: opt['fast-greeting'],
  onAuth(auth, _session, callback) {
    if (auth.method === 'PLAIN' && auth.username === opt.user && auth.password === password) {
      callback(null, { user: auth.username });
    } else {
      callback(new Error('Invalid username or password'));
    }
  },
  onRcptTo(address, _session, callback) {
    if (refused.has(address.address.toLowerCase())) {
      const err = new Error(`Mailbox ${address.address} unavailable`);
      err.responseCode = 550;
      callback(err);
    } else {
      callback();
    }
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      try {
        store(Buffer.concat(chunks), session);
        callback();
      } catch (err) {
        callback(err);
      }
    });
  },
});
server.on('error', (err) => console.error('smtp_sink:', err.message));
server.listen(Number(opt.port), opt.host, () => {
  console.log(`listening ${server.server.address().port}`);
});
// Letters are on disk once accepted, so there is nothing to flush on the way out.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
