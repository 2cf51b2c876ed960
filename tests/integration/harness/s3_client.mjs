// Reads and writes the test object store with the AWS SDK for JavaScript, an S3 client that
// nobody here wrote. Settings come from the server's own variables (S3_HOST, S3_USER,
// S3_PASSWORD, S3_BUCKET); the answer is one JSON document on stdout.
//
//   node s3_client.mjs get KEY            -> {"found": true, "contentType": "...", "base64": "..."}
//   node s3_client.mjs put KEY FILE TYPE  -> {}
//   node s3_client.mjs list               -> {"keys": ["...", ...]}
//   node s3_client.mjs create-bucket      -> {}
import fs from 'node:fs';
import {
  CreateBucketCommand,
  GetObjectCommand,
  ListObjectsV2Command,
  PutObjectCommand,
  S3Client,
} from '@aws-sdk/client-s3';

const env = process.env;
const client = new S3Client({
  endpoint: env.S3_HOST,
  region: 'ru-1',
  forcePathStyle: true,
  credentials: { accessKeyId: env.S3_USER, secretAccessKey: env.S3_PASSWORD },
  // Plain signed bodies: no aws-chunked uploads with checksum trailers.
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
});
const Bucket = env.S3_BUCKET;
const [command, ...args] = process.argv.slice(2);

async function run() {
  switch (command) {
    case 'get': {
      try {
        const out = await client.send(new GetObjectCommand({ Bucket, Key: args[0] }));
        const bytes = Buffer.from(await out.Body.transformToByteArray());
        return { found: true, contentType: out.ContentType ?? null, base64: bytes.toString('base64') };
      } catch (err) {
        if (err.name === 'NoSuchKey' || err.name === 'NotFound') return { found: false };
        throw err;
      }
    }
    case 'put':
      await client.send(
        new PutObjectCommand({ Bucket, Key: args[0], Body: fs.readFileSync(args[1]), ContentType: args[2] }),
      );
      return {};
    case 'list': {
      const keys = [];
      let ContinuationToken;
      do {
        const out = await client.send(new ListObjectsV2Command({ Bucket, ContinuationToken }));
        for (const o of out.Contents ?? []) keys.push(o.Key);
        ContinuationToken = out.IsTruncated ? out.NextContinuationToken : undefined;
      } while (ContinuationToken);
      return { keys };
    }
    case 'create-bucket':
      await client.send(new CreateBucketCommand({ Bucket }));
      return {};
    default:
      throw new Error(`unknown command ${command}`);
  }
}

try {
  process.stdout.write(JSON.stringify(await run()) + '\n');
} catch (err) {
  process.stderr.write(`s3_client: ${err.name}: ${err.message}\n`);
  process.exit(1);
}
