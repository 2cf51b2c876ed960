// A real S3 REST server (s3rver) behind a front that checks AWS Signature Version 4 the way
// S3, MinIO and RustFS do: s3rver itself checks only the access key of a V4 request, so a
// wrong signature, a stale date or a body that does not match its signed hash would pass.
// Anonymous requests are refused, as on a private bucket.
//
//   node s3_server.mjs --directory DIR [--address 127.0.0.1] [--port N]
// The key pair comes from the environment (S3_ACCESS_KEY / S3_SECRET_KEY, default S3RVER /
// S3RVER), never the command line. Prints "listening <port>" once it serves (--port 0 picks a
// free one).
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const S3Error = require('s3rver/lib/models/error');
const bucketCtrl = require('s3rver/lib/controllers/bucket');

const { values: opt } = parseArgs({
  options: {
    directory: { type: 'string' },
    address: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
  },
});
if (!opt.directory) {
  console.error('s3_server: --directory is required');
  process.exit(2);
}
fs.mkdirSync(opt.directory, { recursive: true });

const accessKey = process.env.S3_ACCESS_KEY || 'S3RVER';
const secretKey = process.env.S3_SECRET_KEY || 'S3RVER';
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);

// s3rver has one account, so an existing bucket is always the caller's own: answer as S3,
// MinIO and RustFS do for that case (BucketAlreadyOwnedByYou) rather than BucketAlreadyExists,
// which on a real store means another account holds the name.
const putBucket = bucketCtrl.putBucket;
const alreadyOwned = () =>
  new S3Error(
    'BucketAlreadyOwnedByYou',
    'Your previous request to create the named bucket succeeded and you already own it.',
  );
bucketCtrl.putBucket = async function putOwnBucket(ctx) {
  if (await ctx.store.getBucket(ctx.params.bucket)) throw alreadyOwned();
  try {
    return await putBucket(ctx);
  } catch (err) {
    // Two creations at once (several servers starting together) both pass the check above.
    if (err?.code === 'BucketAlreadyExists') throw alreadyOwned();
    throw err;
  }
};

// ------------------------------------------------------------------ Signature Version 4

const MAX_BODY = 256 * 1024 * 1024;
const MAX_SKEW_MS = 15 * 60 * 1000;

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

// RFC 3986 encoding, as S3 canonicalises paths and query strings.
const encode = (s) =>
  encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const decode = (s) => {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
};

function canonicalQuery(query) {
  if (!query) return '';
  return query
    .split('&')
    .filter((p) => p !== '')
    .map((p) => {
      const i = p.indexOf('=');
      const k = i < 0 ? p : p.slice(0, i);
      const v = i < 0 ? '' : p.slice(i + 1);
      return [encode(decode(k.replace(/\+/g, ' '))), encode(decode(v.replace(/\+/g, ' ')))];
    })
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

class Refusal extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Returns nothing when the request is signed by our key pair; throws a Refusal otherwise.
function verify(req, body) {
  const auth = req.headers.authorization;
  if (!auth) {
    if (/[?&]X-Amz-Signature=/i.test(req.url)) {
      throw new Refusal(400, 'NotImplemented', 'Presigned URLs are not supported by this server.');
    }
    throw new Refusal(403, 'AccessDenied', 'Access Denied');
  }
  const m = /^AWS4-HMAC-SHA256 Credential=([^,]+),\s*SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$/.exec(
    auth.trim(),
  );
  if (!m) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  const [, credential, signedHeaders, signature] = m;
  const [keyId, date, region, service, terminator, ...rest] = credential.split('/');
  if (rest.length || terminator !== 'aws4_request' || service !== 's3' || !/^\d{8}$/.test(date) || !region) {
    throw new Refusal(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  if (keyId !== accessKey) {
    throw new Refusal(
      403,
      'InvalidAccessKeyId',
      'The AWS Access Key Id you provided does not exist in our records.',
    );
  }
  const amzDate = req.headers['x-amz-date'];
  const payloadHash = req.headers['x-amz-content-sha256'];
  const names = signedHeaders.split(';');
  if (!amzDate || !/^\d{8}T\d{6}Z$/.test(amzDate) || !names.includes('host') || !names.includes('x-amz-date')) {
    throw new Refusal(403, 'AccessDenied', 'Host and x-amz-date must be signed.');
  }
  if (!payloadHash) {
    throw new Refusal(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (amzDate.slice(0, 8) !== date) {
    throw new Refusal(403, 'SignatureDoesNotMatch', 'The credential date does not match x-amz-date.');
  }
  const when = Date.UTC(
    +amzDate.slice(0, 4), +amzDate.slice(4, 6) - 1, +amzDate.slice(6, 8),
    +amzDate.slice(9, 11), +amzDate.slice(11, 13), +amzDate.slice(13, 15),
  );
  if (Math.abs(Date.now() - when) > MAX_SKEW_MS) {
    throw new Refusal(
      403,
      'RequestTimeTooSkewed',
      "The difference between the request time and the server's time is too large.",
    );
  }
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const path = rawPath.split('/').map((s) => encode(decode(s))).join('/');
  const headerLines = names.map((name) => {
    const value = req.headers[name];
    if (value === undefined) {
      throw new Refusal(403, 'AccessDenied', `Signed header ${name} is missing.`);
    }
    return `${name}:${String(value).trim().replace(/\s+/g, ' ')}\n`;
  });
  const canonical = [
    req.method,
    path,
    canonicalQuery(q < 0 ? '' : req.url.slice(q + 1)),
    headerLines.join(''),
    signedHeaders,
    payloadHash,
  ].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256(canonical)].join('\n');
  const key = hmac(hmac(hmac(hmac(`AWS4${secretKey}`, date), region), service), 'aws4_request');
  const expected = crypto.createHmac('sha256', key).update(toSign).digest('hex');
  if (!crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(signature))) {
    throw new Refusal(
      403,
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. ' +
        'Check your key and signing method.',
    );
  }
  if (payloadHash === 'UNSIGNED-PAYLOAD') return;
  if (!/^[0-9a-f]{64}$/.test(payloadHash)) {
    throw new Refusal(400, 'NotImplemented', 'Only signed or UNSIGNED-PAYLOAD bodies are supported.');
  }
  if (sha256(body) !== payloadHash) {
    throw new Refusal(
      400,
      'XAmzContentSHA256Mismatch',
      "The provided 'x-amz-content-sha256' header does not match what was computed.",
    );
  }
}

function refuse(res, err) {
  const xml =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${err.code}</Code><Message>${err.message.replace(/[<>&]/g, '')}</Message></Error>`;
  res.writeHead(err.status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(xml),
    'x-amz-error-code': err.code,
  });
  res.end(xml);
}

// ------------------------------------------------------------------ servers

// s3rver serves on an abstract unix socket that only this front talks to.
const backendPath = `\0quillmoor-s3rver-${process.pid}-${crypto.randomBytes(6).toString('hex')}`;
const s3rver = new S3rver({ directory: opt.directory, silent: true, vhostBuckets: false });
const backend = http.createServer(s3rver.callback());
await new Promise((resolve, reject) => backend.listen(backendPath, resolve).once('error', reject));

const front = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > MAX_BODY) {
      refuse(res, new Refusal(400, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size.'));
      req.destroy();
    } else {
      chunks.push(c);
    }
  });
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    try {
      verify(req, body);
    } catch (err) {
      if (err instanceof Refusal) return refuse(res, err);
      throw err;
    }
    const headers = { ...req.headers, 'content-length': String(body.length) };
    delete headers['transfer-encoding'];
    const out = http.request(
      { socketPath: backendPath, method: req.method, path: req.url, headers },
      (back) => {
        res.writeHead(back.statusCode, back.rawHeaders);
        back.pipe(res);
      },
    );
    out.on('error', (err) => {
      res.destroy(err);
    });
    out.end(body);
  });
});
front.listen(Number(opt.port), opt.address, () => {
  console.log(`listening ${front.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
